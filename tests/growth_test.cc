// Many requests in one process, one pool each, as a server runs them: after
// the last thousand the process holds the same descriptors, the same
// temporary files (none) and, within the allocator's slack, the same memory
// as after the first thousand.
#include <gtest/gtest.h>

#include <dirent.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "temp_dir.h"
#include "tolva/tibera_cookie.h"
#include "tolva/tibera_request.h"
#include "tolva/tolva_host.h"

namespace
{

// The sanitizers' allocators keep freed memory in quarantine, so resident
// memory says nothing there; their builds also run fewer requests.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
// The feature test has an #if of its own because a preprocessor without __has_feature could not
// parse the call, even behind a false defined() in the same condition.
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif

constexpr int kRequests = kSanitized ? 2000 : 10000;
// A tenth of the run is warm-up, 1000 of 10000 requests or 200 of 2000, so that memory which the
// process takes once and keeps is in the baseline already.
constexpr int kFirst = kRequests / 10;  // the first measure comes after these
// Spread over the 9000 requests between the two measures, 1 MiB is about 116 bytes each, so even a
// small leak in every request exceeds it.
constexpr long kSlackKiB = 1024;

// The label "VmRSS:" is six characters long; std::stol skips the blanks after it and stops at the
// unit. Without such a file or line the result is -1.
long resident_kib()
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    return -1;
}

// Reading the directory needs a descriptor, which is listed too: with only the three standard
// streams open there are six entries, and the result is 3.
int open_descriptors()
{
    DIR *d = opendir("/proc/self/fd");
    if (!d) return -1;
    int entries = 0;
    while (readdir(d)) ++entries;
    closedir(d);
    return entries - 3;  // ".", ".." and the listing's own descriptor
}

// The boundary B is fixed and must match the one in the Content-Type of each shape. The line break
// after a value belongs to the next delimiter, so "tiny" stays four bytes long.
std::string multipart(const std::vector<std::pair<std::string, std::string>> &fields,
                      const std::vector<std::pair<std::string, std::string>> &files)
{
    std::string s;
    for (const auto &f : fields)
        s += "--B\r\nContent-Disposition: form-data; name=\"" + f.first + "\"\r\n\r\n" + f.second + "\r\n";
    for (const auto &f : files)
        s += "--B\r\nContent-Disposition: form-data; name=\"" + f.first + "\"; filename=\"" + f.first +
             ".bin\"\r\nContent-Type: application/octet-stream\r\n\r\n" + f.second + "\r\n";
    return s + "--B--\r\n";
}

struct Body {
    const char *type;
    std::string text;
    // The number of file parts in text, which the test compares with the uploads it could read
    // from.
    int uploads;
};

// Bodies of several shapes and sizes, so that the pools and the allocator
// see small and large requests in turn.
std::vector<Body> bodies()
{
    // Gives "k0=value+0&k1=value+1" and so on up to k49, with no ampersand before the first pair.
    std::string many;
    for (int i = 0; i < 50; ++i) many += (i ? "&k" : "k") + std::to_string(i) + "=value+" + std::to_string(i);
    return {
        {"multipart/form-data; boundary=B", multipart({{"a", "1"}}, {{"f", std::string(20000, 'x')}, {"g", "tiny"}}),
         2},
        {"multipart/form-data; boundary=B",
         multipart({{"a", "1"}, {"b", std::string(3000, 'b')}, {"c", ""}},
                   {{"f", std::string(1024, 'f')}, {"g", std::string(1024, 'g')}, {"h", std::string(1024, 'h')}}),
         3},
        {"application/x-www-form-urlencoded", many, 0},
        {"multipart/form-data; boundary=B", multipart({}, {{"big", std::string(70000, 'z')}}), 1},
    };
}

struct Figures {
    int descriptors;
    size_t files;
    long resident_kib;
};

}  // namespace

TEST(Growth, ManyRequestsWithUploadsLeaveNothingBehind)
{
    TempDir dir;
    // Built once before the loop, so that the bytes handed to each request by pointer stay in
    // place until its pool is gone.
    const std::vector<Body> shapes = bodies();
    int log_lines = 0;
    // Problems inside the loop are counted and checked once at the end, so a fault common to all
    // requests gives one failed expectation instead of thousands.
    int failures = 0;
    long uploaded = 0;
    Figures first{}, last{};
    for (int i = 0; i < kRequests; ++i) {
        // The four shapes take turns. Both measures follow a request number divisible by four, so
        // each is taken right after the 70000-byte upload and they compare like with like.
        const Body &body = shapes[static_cast<size_t>(i) % shapes.size()];
        pool *p = tolva_pool_create();
        const std::string target = "/upload?id=" + std::to_string(i);
        request_rec *r = tolva_request_new(p, "POST", target.c_str(), nullptr);
        tolva_request_log_to(
            r, [](void *data, const char *, int, int, const char *) { ++*static_cast<int *>(data); }, &log_lines);
        tb_table_add(r->headers_in, "Content-Type", body.type);
        tb_table_add(r->headers_in, "Content-Length", std::to_string(body.text.size()).c_str());
        tb_table_add(r->headers_in, "Cookie", "session=abc123; theme=dark&wide");
        tolva_request_body_memory(r, body.text.data(), body.text.size());

        TiberaRequest *req = TiberaRequest_new(r);
        // Set before the parameters are asked for, so that temporary files of the uploads land in
        // the directory whose entries are counted below.
        req->temp_dir = dir.c_str();
        TiberaRequest_params(req, nullptr);
        if (req->status != 0) ++failures;
        int uploads = 0;
        for (TiberaUpload *u = req->upload; u; u = u->next) {
            char first_byte;
            // Reading one byte shows that the upload has an open stream with content; an upload
            // without either is left out and makes the count fall short.
            if (u->fp && std::fread(&first_byte, 1, 1, u->fp) == 1) ++uploads;
            uploaded += u->size;
        }
        if (uploads != body.uploads) ++failures;
        TiberaCookieJar *jar = TiberaCookie_parse(r, nullptr);
        // The ampersand inside the second cookie's value must not start a third cookie.
        if (jar->nelts != 2) ++failures;
        // The one release in the loop: the request, its upload streams and the cookie jar are not
        // closed or freed by hand, so whatever the pool misses adds up.
        tolva_pool_destroy(p);

        // Measured after the pool is destroyed, so that nothing of the current request is in the
        // figures.
        if (i + 1 == kFirst || i + 1 == kRequests) {
            Figures &now = i + 1 == kFirst ? first : last;
            now = {open_descriptors(), dir.files().size(), resident_kib()};
        }
    }
    std::cout << "after " << kFirst << " requests: " << first.descriptors << " descriptors, " << first.files
              << " temporary files, " << first.resident_kib << " KiB resident\n"
              << "after " << kRequests << " requests: " << last.descriptors << " descriptors, " << last.files
              << " temporary files, " << last.resident_kib << " KiB resident (" << uploaded << " bytes uploaded)\n";
    EXPECT_EQ(failures, 0);
    EXPECT_EQ(log_lines, 0);
    EXPECT_EQ(last.descriptors, first.descriptors);
    EXPECT_EQ(first.files, 0u);
    EXPECT_EQ(last.files, 0u);
    if (kSanitized) {
        std::cout << "resident memory not compared: the sanitizers' allocator holds freed memory\n";
    } else {
        // Only growth counts; a process that gave memory back passes as well.
        EXPECT_LE(last.resident_kib - first.resident_kib, kSlackKiB);
    }
}
