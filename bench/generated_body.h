// A multipart body with one file part whose content is made while it is
// read, so that an upload of any size needs neither memory nor disk for the
// body.
#ifndef TOLVA_GENERATED_BODY_H
#define TOLVA_GENERATED_BODY_H

#include <algorithm>
#include <cstring>
#include <string>

#include "tolva/tolva_host.h"

class GeneratedBody
{
public:
    explicit GeneratedBody(long long content_size) : content_size_(content_size)
    {
        head_ = "--" + boundary_ +
                "\r\n"
                "Content-Disposition: form-data; name=\"f\"; filename=\"big.bin\"\r\n"
                "Content-Type: application/octet-stream\r\n\r\n";
        tail_ = "\r\n--" + boundary_ + "--\r\n";
        // Binary-looking bytes with CR and LF among them, but never '-', so
        // that no delimiter can appear inside the content.
        for (size_t i = 0; i < sizeof pattern_; ++i) {
            char c = static_cast<char>((i * 31 + 7) % 251);
            pattern_[i] = c == '-' ? '+' : c;
        }
    }

    long long total() const { return static_cast<long long>(head_.size() + tail_.size()) + content_size_; }

    // The request's Content-Type and Content-Length, and this as its body.
    void attach(request_rec *r)
    {
        delivered_ = 0;
        tb_table_add(r->headers_in, "Content-Type", ("multipart/form-data; boundary=" + boundary_).c_str());
        tb_table_add(r->headers_in, "Content-Length", std::to_string(total()).c_str());
        tolva_request_body_reader(r, read, this);
    }

private:
    static long read(void *data, char *buf, long n, int)
    {
        auto *self = static_cast<GeneratedBody *>(data);
        long long head = static_cast<long long>(self->head_.size());
        long long content_end = head + self->content_size_;
        long long at = self->delivered_;
        long count = 0;
        if (at < head) {
            count = static_cast<long>(std::min<long long>(n, head - at));
            std::memcpy(buf, self->head_.data() + at, static_cast<size_t>(count));
        } else if (at < content_end) {
            long long offset = at - head;
            size_t in_pattern = static_cast<size_t>(offset % sizeof self->pattern_);
            count = static_cast<long>(
                std::min<long long>({n, content_end - at, static_cast<long long>(sizeof self->pattern_ - in_pattern)}));
            std::memcpy(buf, self->pattern_ + in_pattern, static_cast<size_t>(count));
        } else if (at < self->total()) {
            count = static_cast<long>(std::min<long long>(n, self->total() - at));
            std::memcpy(buf, self->tail_.data() + (at - content_end), static_cast<size_t>(count));
        }
        self->delivered_ += count;
        return count;
    }

    std::string boundary_ = "----tolvaGeneratedBoundary7MA4YWxkTrZu0gW";
    std::string head_, tail_;
    long long content_size_;
    long long delivered_ = 0;
    char pattern_[65536];
};

#endif
