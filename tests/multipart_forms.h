// Multipart bodies for tests, made from parts: a field, a file, or any
// header lines and content.
#ifndef TOLVA_MULTIPART_FORMS_H
#define TOLVA_MULTIPART_FORMS_H

#include <ostream>
#include <string>
#include <vector>

// One part: its header lines (without line ends) and its content.
struct Part {
    std::vector<std::string> headers;
    std::string content;
};

// The body of the parts, each delimited by boundary b, and the close delimiter.
inline std::string form(const std::vector<Part> &parts, const std::string &b = "AaB03x")
{
    std::string s;
    for (const auto &p : parts) {
        s += "--" + b + "\r\n";
        for (const auto &h : p.headers) s += h + "\r\n";
        s += "\r\n" + p.content + "\r\n";
    }
    return s + "--" + b + "--\r\n";
}

inline Part field(const std::string &name, const std::string &value)
{
    return {{"Content-Disposition: form-data; name=\"" + name + "\""}, value};
}

inline Part file(const std::string &name, const std::string &filename, const std::string &content,
                 const std::string &type = "text/plain")
{
    return {{"Content-Disposition: form-data; name=\"" + name + "\"; filename=\"" + filename + "\"",
             "Content-Type: " + type},
            content};
}

// What a test sees of one upload: its record's names and size, and the
// content read from its file or its hook's chunks.
struct Upload {
    std::string name, filename, content;
    long size;
    bool operator==(const Upload &o) const
    {
        return name == o.name && filename == o.filename && content == o.content && size == o.size;
    }
};

inline std::ostream &operator<<(std::ostream &os, const Upload &u)
{
    os << "{" << u.name << ", " << u.filename << ", ";
    if (u.content.size() <= 64)
        os << '"' << u.content << '"';
    else
        os << u.content.size() << " bytes";
    return os << ", size " << u.size << "}";
}

#endif
