// The bodies of the benchmarks and of the peer comparison, made from a seed
// so that every program, in every run, parses the same bytes, and with what
// each body holds, so that a parser's result can be checked against it.
//
//   W1  one binary file (random bytes, CR and LF among them)
//   W2  one text file of lines of about 60 bytes
//   W3  many small fields
//   W4  many files of 1 KiB
//   W5  a url-encoded body of short names and values, some escaped
//   W6  a Cookie header of 200 cookies
//   W7  W3, then every field looked up by name
//   W8  W5's fields, a given count of them (bench/compare's loopback rows)
//
// The digest of a result is order-sensitive: every parser must give the same
// names, values, file names and contents in the same order.
#ifndef TOLVA_BENCH_WORKLOADS_H
#define TOLVA_BENCH_WORKLOADS_H

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace workloads
{

// splitmix64: a small, fast and well-spread generator.
class Random
{
public:
    explicit Random(uint64_t seed) : state_(seed) {}
    uint64_t next()
    {
        uint64_t x = (state_ += 0x9e3779b97f4a7c15ULL);
        x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
        x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
        return x ^ (x >> 31);
    }
    uint32_t below(uint32_t n) { return static_cast<uint32_t>((next() >> 32) * n >> 32); }

private:
    uint64_t state_;
};

// An order-sensitive digest of a parse's result, fed in the order a parser
// reports fields and files: the fields and the files each make a stream of
// their own, so that a parser that reports files apart from fields (through
// a hook, say) gives the same digest.
class Digest
{
public:
    void field(const std::string &name, const std::string &value) { fields_.text(name), fields_.text(value); }
    // A file's content is fed with bytes() between file_begin() and file_end().
    void file_begin(const std::string &name, const std::string &filename) { files_.text(name), files_.text(filename); }
    void bytes(const void *data, size_t n) { files_.bytes(data, n); }
    void file_end() { files_.separator(); }
    uint64_t value() const { return fields_.h * 31 + files_.h; }

private:
    struct Stream {
        uint64_t h = 0xcbf29ce484222325ULL;
        void bytes(const void *data, size_t n)
        {
            const auto *b = static_cast<const unsigned char *>(data);
            for (size_t i = 0; i < n; ++i) h = (h ^ b[i]) * 0x100000001b3ULL;
        }
        void separator() { h = (h ^ 0x1ff) * 0x100000001b3ULL; }
        void text(const std::string &s) { bytes(s.data(), s.size()), separator(); }
    };
    Stream fields_, files_;
};

struct Body {
    std::string name;                // "W1", ...
    std::string content_type;        // of the request; empty for W6 (a header, not a body)
    std::string boundary;            // multipart only
    std::string bytes;               // the body (for W6 the Cookie header's value)
    long fields = 0;                 // fields (W3, W5, W6: cookies), or files (W1, W2, W4)
    uint64_t digest = 0;             // Digest of the expected result
    std::vector<std::string> names;  // W7: the names to look up, in order
};

inline std::string boundary_for(uint64_t seed)
{
    // As a browser draws one: a fixed prefix and 16 random characters.
    static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    Random draw(seed ^ 0xb0b0b0b0ULL);
    std::string b = "----tolvaFormBoundary";
    for (int i = 0; i < 16; ++i) b += kAlphabet[draw.below(62)];
    return b;
}

class MultipartWriter
{
public:
    explicit MultipartWriter(Body *body, uint64_t seed) : body_(body)
    {
        body_->boundary = boundary_for(seed);
        body_->content_type = "multipart/form-data; boundary=" + body_->boundary;
    }
    void field(const std::string &name, const std::string &value)
    {
        open();
        body_->bytes += "Content-Disposition: form-data; name=\"" + name + "\"\r\n\r\n";
        body_->bytes += value;
        body_->bytes += "\r\n";
        digest_.field(name, value);
        ++body_->fields;
    }
    void file(const std::string &name, const std::string &filename, const std::string &type, const std::string &content)
    {
        open();
        body_->bytes += "Content-Disposition: form-data; name=\"" + name + "\"; filename=\"" + filename +
                        "\"\r\nContent-Type: " + type + "\r\n\r\n";
        body_->bytes += content;
        body_->bytes += "\r\n";
        digest_.file_begin(name, filename);
        digest_.bytes(content.data(), content.size());
        digest_.file_end();
        ++body_->fields;
    }
    void close()
    {
        body_->bytes += "--" + body_->boundary + "--\r\n";
        body_->digest = digest_.value();
    }

private:
    void open() { body_->bytes += "--" + body_->boundary + "\r\n"; }
    Body *body_;
    Digest digest_;
};

inline std::string random_bytes(Random &draw, size_t n)
{
    std::string s(n, '\0');
    size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        uint64_t w = draw.next();
        std::memcpy(&s[i], &w, 8);
    }
    for (; i < n; ++i) s[i] = static_cast<char>(draw.next());
    return s;
}

// Lines of words of lower-case letters, 40 to 80 bytes with their CR LF.
inline std::string text_lines(Random &draw, size_t n)
{
    std::string s;
    s.reserve(n + 100);
    while (s.size() < n) {
        size_t line = 38 + draw.below(41);
        size_t start = s.size();
        while (s.size() - start < line) {
            size_t word = 2 + draw.below(9);
            for (size_t i = 0; i < word; ++i) s += static_cast<char>('a' + draw.below(26));
            s += ' ';
        }
        s.back() = '\r';
        s += '\n';
    }
    s.resize(n);
    return s;
}

// W1: one binary file of size bytes.
inline Body binary_file(size_t size, uint64_t seed = 1)
{
    Body body;
    body.name = "W1";
    Random draw(seed);
    MultipartWriter w(&body, seed);
    w.file("upload", "data.bin", "application/octet-stream", random_bytes(draw, size));
    w.close();
    return body;
}

// W2: one text file of size bytes.
inline Body text_file(size_t size, uint64_t seed = 2)
{
    Body body;
    body.name = "W2";
    Random draw(seed);
    MultipartWriter w(&body, seed);
    w.file("upload", "notes.txt", "text/plain", text_lines(draw, size));
    w.close();
    return body;
}

inline std::string field_name(long i)
{
    return "field" + std::to_string(i);
}

// W3: count fields "field<i>" of values "value<i>".
inline Body small_fields(long count, uint64_t seed = 3)
{
    Body body;
    body.name = "W3";
    MultipartWriter w(&body, seed);
    for (long i = 0; i < count; ++i) w.field(field_name(i), "value" + std::to_string(i));
    w.close();
    return body;
}

// W7: W3 with the names to look up after the parse.
inline Body fields_looked_up(long count, uint64_t seed = 3)
{
    Body body = small_fields(count, seed);
    body.name = "W7";
    for (long i = 0; i < count; ++i) body.names.push_back(field_name(i));
    return body;
}

// W4: count files of 1 KiB of random bytes.
inline Body small_files(long count, uint64_t seed = 4)
{
    Body body;
    body.name = "W4";
    Random draw(seed);
    MultipartWriter w(&body, seed);
    for (long i = 0; i < count; ++i)
        w.file("file" + std::to_string(i), "f" + std::to_string(i) + ".bin", "application/octet-stream",
               random_bytes(draw, 1024));
    w.close();
    return body;
}

// A value of letters, digits and what a form escapes: blanks as '+', and
// %XX for bytes such as '&', '=', '%', '+' and UTF-8.
inline void encoded_value(Random &draw, std::string *encoded, std::string *decoded)
{
    static constexpr char kPlain[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-_.";
    static constexpr char kEscaped[] = "&=%+/?#\xc3\xa9";
    size_t n = 4 + draw.below(28);
    for (size_t i = 0; i < n; ++i) {
        uint32_t kind = draw.below(20);
        if (kind == 0) {
            *encoded += '+';
            *decoded += ' ';
        } else if (kind == 1) {
            char c = kEscaped[draw.below(sizeof kEscaped - 1)];
            static constexpr char kHex[] = "0123456789ABCDEF";
            *encoded += '%';
            *encoded += kHex[static_cast<unsigned char>(c) >> 4];
            *encoded += kHex[static_cast<unsigned char>(c) & 15];
            *decoded += c;
        } else {
            char c = kPlain[draw.below(sizeof kPlain - 1)];
            *encoded += c;
            *decoded += c;
        }
    }
}

// A url-encoded body of fields "name<i>", until it holds at least size bytes
// or, when size is 0, count fields.
inline Body urlencoded_until(size_t size, long count, uint64_t seed)
{
    Body body;
    body.name = "W5";
    body.content_type = "application/x-www-form-urlencoded";
    Random draw(seed);
    Digest digest;
    for (long i = 0; size > 0 ? body.bytes.size() < size : i < count; ++i) {
        if (i) body.bytes += '&';
        std::string name = "name" + std::to_string(i), value;
        body.bytes += name + "=";
        encoded_value(draw, &body.bytes, &value);
        digest.field(name, value);
        ++body.fields;
    }
    body.digest = digest.value();
    return body;
}

// W5: a url-encoded body of at least size bytes.
inline Body urlencoded(size_t size, uint64_t seed = 5)
{
    return urlencoded_until(size, 0, seed);
}

// W8: W5's fields, count of them.
inline Body urlencoded_fields(long count, uint64_t seed = 5)
{
    Body body = urlencoded_until(0, count, seed);
    body.name = "W8";
    return body;
}

// W6: a Cookie header of count cookies, "; " between them.
inline Body cookies(long count = 200, uint64_t seed = 6)
{
    static constexpr char kValue[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    Body body;
    body.name = "W6";
    Random draw(seed);
    Digest digest;
    for (long i = 0; i < count; ++i) {
        if (i) body.bytes += "; ";
        std::string name = "cookie" + std::to_string(i), value;
        size_t n = 12 + draw.below(20);
        for (size_t k = 0; k < n; ++k) value += kValue[draw.below(62)];
        body.bytes += name + "=" + value;
        digest.field(name, value);
        ++body.fields;
    }
    body.digest = digest.value();
    return body;
}

// A workload by its name and scale: the size in bytes (W1, W2, W5) or the
// count of fields, files or cookies.
inline Body make(const std::string &name, long scale)
{
    if (name == "W1") return binary_file(static_cast<size_t>(scale));
    if (name == "W2") return text_file(static_cast<size_t>(scale));
    if (name == "W3") return small_fields(scale);
    if (name == "W4") return small_files(scale);
    if (name == "W5") return urlencoded(static_cast<size_t>(scale));
    if (name == "W6") return cookies(scale);
    if (name == "W7") return fields_looked_up(scale);
    if (name == "W8") return urlencoded_fields(scale);
    return Body{};
}

}  // namespace workloads

#endif
