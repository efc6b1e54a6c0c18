// A small JSON writer for the tolva command's one-line documents.
//
// Our own rather than a library's: the command must keep every byte of a
// parameter, and the JSON libraries Debian ships (nlohmann-json, jsoncpp,
// json-c, RapidJSON) replace, drop or reject bytes that are not UTF-8, or
// write them raw into the document.  Here valid UTF-8 passes through as it
// is and every other byte becomes \u00NN (lower-case hex), so a reader that
// sees U+0000..U+00FF escapes gets the original byte back.
#ifndef TOLVA_JSON_WRITER_H
#define TOLVA_JSON_WRITER_H

#include <string>
#include <string_view>
#include <vector>

// Where a writer that passes its text on sends it: false when it cannot
// take more (the client went away).
using JsonSink = bool (*)(void *data, const char *bytes, size_t length);

class JsonWriter
{
public:
    // A writer that keeps the whole text (text()).
    JsonWriter() = default;
    // A writer that passes its text on to sink as it is made, in pieces of
    // about kPiece bytes, and keeps no more than one piece: a document of any
    // size costs the same memory.
    JsonWriter(JsonSink sink, void *sink_data) : sink_(sink), sink_data_(sink_data) {}

    static constexpr size_t kPiece = 64 * 1024;

    // Containers; inside an object, each value is preceded by key().
    void begin_object();
    void end_object();
    void begin_array();
    void end_array();
    void key(std::string_view name);

    // Values.
    void string(std::string_view bytes);
    void string_or_null(const char *bytes);  // null for a null pointer
    void number(long long value);
    void boolean(bool value);
    void null();
    // Text outside the document (a line end), as it is.
    void raw(std::string_view text);

    // With a sink: passes on what is left; false when the sink refused any
    // piece (the rest was then dropped).
    bool finish();

    // The document so far: ", " between elements, ": " after a key.
    const std::string &text() const { return out_; }

private:
    void before_value();
    void pass_on_if_full();
    std::string out_;
    std::vector<bool> first_in_container_;
    bool after_key_ = false;
    JsonSink sink_ = nullptr;
    void *sink_data_ = nullptr;
    bool sink_failed_ = false;
};

// Length of the well-formed UTF-8 sequence at the start of bytes (RFC 3629:
// no overlong forms, no surrogates, nothing above U+10FFFF), or 0.
size_t utf8_sequence(std::string_view bytes);

// Appends bytes to out as a JSON string, quotes included.
void append_json_string(std::string &out, std::string_view bytes);

// Appends the escaped form of bytes to out, without quotes, until out holds
// at least limit bytes or bytes ends; returns how many of bytes it took.
size_t append_json_escaped(std::string &out, std::string_view bytes, size_t limit);

#endif
