// JSON text for the tolva command; see json_writer.h for why it is our own.
#include "json_writer.h"

#include "tolva_bytes.h"

namespace
{

// Builds JSON text in out_ and, when a sink is set, hands it over in pieces. A key or value first
// settles its separator in before_value, then appends its text; strings go through
// append_json_escaped, which copies valid UTF-8 whole and escapes the rest. Closing a container,
// raw text and non-empty strings then offer a full buffer to the sink. The caller must pair each
// begin with its end and, with a sink, call finish last.
void append_escaped_byte(std::string &out, unsigned char c)
{
    out += "\\u00";
    out += tolva::kHexLower[c >> 4];
    out += tolva::kHexLower[c & 0xf];
}

bool is_continuation(unsigned char c)
{
    return (c & 0xc0) == 0x80;
}

}  // namespace

// bytes must not be empty: the lead byte is read before any size check.
size_t utf8_sequence(std::string_view bytes)
{
    auto at = [&](size_t i) { return static_cast<unsigned char>(bytes[i]); };
    unsigned char lead = at(0);
    size_t length;
    unsigned char second_low = 0x80, second_high = 0xbf;
    if (lead >= 0xc2 && lead <= 0xdf) {
        length = 2;
    } else if (lead >= 0xe0 && lead <= 0xef) {
        length = 3;
        if (lead == 0xe0) second_low = 0xa0;   // below: overlong
        if (lead == 0xed) second_high = 0x9f;  // above: a surrogate
    } else if (lead >= 0xf0 && lead <= 0xf4) {
        length = 4;
        if (lead == 0xf0) second_low = 0x90;   // below: overlong
        if (lead == 0xf4) second_high = 0x8f;  // above: beyond U+10FFFF
    } else {
        // 0x80 to 0xc1 and 0xf5 upwards cannot start a sequence.
        return 0;
    }
    // The size test comes first, so at(1) is not read past the end. 0xe9 'a' 'b' fails here, as
    // 0x61 is below 0x80.
    if (bytes.size() < length || at(1) < second_low || at(1) > second_high) return 0;
    for (size_t i = 2; i < length; ++i) {
        if (!is_continuation(at(i))) return 0;
    }
    return length;
}

size_t append_json_escaped(std::string &out, std::string_view bytes, size_t limit)
{
    size_t i = 0;
    while (i < bytes.size() && out.size() < limit) {
        // A run of bytes that stand for themselves goes in at once, as far
        // as the limit goes.
        const size_t room = limit - out.size();
        // Compared before adding, because i + room could wrap round when limit is npos.
        const size_t end = room >= bytes.size() - i ? bytes.size() : i + room;
        size_t run = i;
        while (run < end) {
            unsigned char c = static_cast<unsigned char>(bytes[run]);
            if (c < 0x20 || c >= 0x80 || c == '"' || c == '\\') break;
            ++run;
        }
        if (run > i) {
            out.append(bytes.data() + i, run - i);
            i = run;
            continue;
        }
        unsigned char c = static_cast<unsigned char>(bytes[i]);
        if (c >= 0x80) {
            size_t length = utf8_sequence(bytes.substr(i));
            if (length == 0) {
                // Each byte of a broken sequence on its own, so none is lost.
                append_escaped_byte(out, c);
                ++i;
            } else {
                out.append(bytes.data() + i, length);
                i += length;
            }
            continue;
        }
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\b':
                out += "\\b";
                break;
            case '\f':
                out += "\\f";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                append_escaped_byte(out, c);
        }
        ++i;
    }
    return i;
}

void append_json_string(std::string &out, std::string_view bytes)
{
    out += '"';
    append_json_escaped(out, bytes, std::string::npos);
    out += '"';
}

void JsonWriter::pass_on_if_full()
{
    if (sink_ == nullptr || out_.size() < kPiece) return;
    if (!sink_failed_ && !sink_(sink_data_, out_.data(), out_.size())) sink_failed_ = true;
    // Cleared after a failure too, so that dropped text does not pile up.
    out_.clear();
}

bool JsonWriter::finish()
{
    if (sink_ == nullptr) return true;
    if (!sink_failed_ && !out_.empty() && !sink_(sink_data_, out_.data(), out_.size())) sink_failed_ = true;
    out_.clear();
    return !sink_failed_;
}

void JsonWriter::raw(std::string_view text)
{
    out_.append(text);
    pass_on_if_full();
}

void JsonWriter::before_value()
{
    // key() has already written the comma, so its value gets none: for a second member, ", " comes
    // before "b" and nothing more before 2.
    if (after_key_) {
        after_key_ = false;
        return;
    }
    if (!first_in_container_.empty()) {
        if (!first_in_container_.back()) out_ += ", ";
        first_in_container_.back() = false;
    }
}

void JsonWriter::begin_object()
{
    // Must run before the push: it settles the comma in the parent, and would otherwise use up the
    // new container's first-element flag.
    before_value();
    out_ += '{';
    first_in_container_.push_back(true);
}

void JsonWriter::end_object()
{
    out_ += '}';
    first_in_container_.pop_back();
    pass_on_if_full();
}

void JsonWriter::begin_array()
{
    before_value();
    out_ += '[';
    first_in_container_.push_back(true);
}

void JsonWriter::end_array()
{
    out_ += ']';
    first_in_container_.pop_back();
    pass_on_if_full();
}

void JsonWriter::key(std::string_view name)
{
    before_value();
    append_json_string(out_, name);
    out_ += ": ";
    after_key_ = true;
}

void JsonWriter::string(std::string_view bytes)
{
    before_value();
    out_ += '"';
    // A long value is passed on piece by piece, never held whole.
    while (!bytes.empty() && !sink_failed_) {
        // Each round takes input or, when out_ is already full, takes none and lets the next call
        // empty it, so the loop ends. bytes is cut only between whole sequences.
        bytes.remove_prefix(append_json_escaped(out_, bytes, sink_ != nullptr ? kPiece : std::string::npos));
        pass_on_if_full();
    }
    out_ += '"';
}

void JsonWriter::string_or_null(const char *bytes)
{
    // A C string ends at its first zero byte; a value that may hold one must go to string() with
    // its length.
    if (bytes == nullptr)
        null();
    else
        string(bytes);
}

// Does not offer the buffer to the sink; that waits for a later call that does, or finish().
void JsonWriter::number(long long value)
{
    before_value();
    out_ += std::to_string(value);
}

void JsonWriter::boolean(bool value)
{
    before_value();
    out_ += value ? "true" : "false";
}

void JsonWriter::null()
{
    before_value();
    out_ += "null";
}
