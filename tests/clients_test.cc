// Every request in tests/data was made by a real client (see
// tests/data/capture).  Each one is parsed as a module would parse it, with
// the body delivered whole and in pieces, to temporary files and to a hook,
// and compared with what that client was asked to send.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <nettle/sha2.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "http_message.h"
#include "test_support.h"
#include "tolva/tibera_request.h"

namespace fs = std::filesystem;
using json = nlohmann::json;

namespace
{

// One captured request held in two forms: path lets the adapter read the raw file itself, while
// the split fields let the same request be built in memory. Both are judged against expected, the
// JSON beside the capture.
struct Capture {
    std::string name;
    fs::path path;
    std::string method, target;
    TestRequest::Headers headers;
    std::string body;
    json expected;
};

// Binary mode keeps CRLFs and uploaded bytes as they were captured. A file that cannot be opened
// yields an empty string, which split_request rejects because it finds no empty line.
std::string slurp(const fs::path &path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// The raw request: request line, header lines up to the empty line, body.
bool split_request(const std::string &raw, Capture &c)
{
    // The first empty line ends the head. Later ones belong to the body, where each multipart part
    // has its own.
    size_t end = raw.find("\r\n\r\n");
    if (end == std::string::npos) return false;
    std::istringstream head(raw.substr(0, end));
    std::string line;
    std::getline(head, line);
    // Extraction splits at whitespace, so the '\r' that getline leaves at the end of the request
    // line never gets into a field.
    std::istringstream request_line(line);
    std::string version;
    request_line >> c.method >> c.target >> version;
    while (std::getline(head, line)) {
        // The last header line has no '\r', because the head was cut just before its CRLF.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        // Only the first colon separates: "Host: localhost:8080" becomes "Host" and
        // "localhost:8080". A header with nothing but blanks after the colon is kept with an empty
        // value.
        size_t colon = line.find(':');
        if (colon == std::string::npos) return false;
        size_t value = line.find_first_not_of(" \t", colon + 1);
        c.headers.emplace_back(line.substr(0, colon), value == std::string::npos ? "" : line.substr(value));
    }
    c.body = raw.substr(end + 4);
    return !c.method.empty() && !c.target.empty();
}

std::vector<Capture> load_captures()
{
    std::vector<Capture> captures;
    for (const auto &entry : fs::directory_iterator(TOLVA_TEST_DATA)) {
        if (entry.path().extension() != ".http") continue;
        Capture c;
        c.name = entry.path().stem().string();
        c.path = entry.path();
        EXPECT_TRUE(split_request(slurp(entry.path()), c)) << c.name;
        fs::path expected = entry.path();
        // Only the last extension is replaced, so "x.http" leads to "x.expected.json". If that
        // file is missing, the parser gets empty text and throws, which fails the test.
        expected.replace_extension(".expected.json");
        c.expected = json::parse(slurp(expected));
        captures.push_back(std::move(c));
    }
    // Directory iteration has no specified order; sorting by name makes runs comparable.
    std::sort(captures.begin(), captures.end(), [](const Capture &a, const Capture &b) { return a.name < b.name; });
    return captures;
}

std::string sha256_hex(const std::string &data)
{
    sha256_ctx ctx;
    sha256_init(&ctx);
    sha256_update(&ctx, data.size(), reinterpret_cast<const uint8_t *>(data.data()));
    uint8_t digest[SHA256_DIGEST_SIZE];
    sha256_digest(&ctx, sizeof digest, digest);
    std::string hex;
    // Two hex digits and the terminating NUL; "%02x" keeps leading zeros, so 10 becomes "0a".
    char byte[3];
    for (uint8_t d : digest) {
        std::snprintf(byte, sizeof byte, "%02x", d);
        hex += byte;
    }
    return hex;
}

// Reads from the stream's current position and does not rewind, so a complete result depends on
// the stream being handed over at its start. The stream stays open.
std::string read_stream(FILE *fp)
{
    std::string data;
    if (!fp) return data;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, fp)) > 0) data.append(buf, n);
    return data;
}

// Keyed by the upload's address, so that check can match content to the entries of the request's
// upload list. Looking up an upload that received no data gives an empty string.
struct HookData {
    std::map<const TiberaUpload *, std::string> content;
};

// Appends, because one upload can arrive over several calls, and goes by length, so NUL bytes in
// binary content survive.
int collect(void *hook_data, const char *data, int length, TiberaUpload *upload)
{
    static_cast<HookData *>(hook_data)->content[upload].append(data, length);
    return length;
}

struct TempDir {
    TempDir()
    {
        // mkdtemp overwrites the X's in place, hence a writable string. On failure path is empty,
        // which check tests before going on.
        std::string pattern = (fs::temp_directory_path() / "clients_test.XXXXXX").string();
        path = mkdtemp(pattern.data()) ? pattern : "";
    }
    ~TempDir() { fs::remove_all(path); }
    bool empty() const { return fs::is_empty(path); }
    std::string path;
};

// How the body reaches the library: through the raw-HTTP adapter straight
// from the capture file (piece 0), or from memory piece bytes per read; and
// whether file content goes to temporary files or to a hook.
struct Mode {
    long piece;
    bool hook;
};

void collect_log(void *data, const char *, int, int, const char *message)
{
    static_cast<std::vector<std::string> *>(data)->emplace_back(message);
}

// The capture read by the adapter, as the tolva command reads a request.
struct FromFile {
    explicit FromFile(const fs::path &path)
    {
        fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        p = tolva_pool_create();
        // Stands as the reason when open fails, since the adapter is then not called to set
        // another.
        const char *error = "cannot open";
        if (fd >= 0) r = tolva_http_message_read(p, fd, nullptr, &error);
        if (r)
            tolva_request_log_to(r, collect_log, &log);
        else
            ADD_FAILURE() << path << ": " << error;
    }
    ~FromFile()
    {
        release();
        if (fd >= 0) close(fd);
    }
    // Clearing p makes a second call harmless: check releases early to look at the directory, and
    // the destructor calls this again.
    void release()
    {
        if (p) tolva_pool_destroy(p);
        p = nullptr;
    }
    int fd = -1;
    pool *p = nullptr;
    request_rec *r = nullptr;
    std::vector<std::string> log;
};

void check(const Capture &c, Mode mode)
{
    SCOPED_TRACE(c.name + (mode.piece ? " in pieces of " + std::to_string(mode.piece) : " from the file") +
                 (mode.hook ? ", hook" : ", temporary files"));
    // Declared before the request owners, so on an early return from a failed assertion it is
    // destroyed after them and their pools.
    TempDir temp;
    ASSERT_FALSE(temp.path.empty());
    std::unique_ptr<FromFile> file;
    std::unique_ptr<TestRequest> memory;
    request_rec *r;
    const std::vector<std::string> *log;
    if (mode.piece == 0) {
        file = std::make_unique<FromFile>(c.path);
        r = file->r;
        log = &file->log;
    } else {
        memory = std::make_unique<TestRequest>(c.method.c_str(), c.target.c_str(), c.headers, c.body);
        memory->body_in_pieces(mode.piece);
        r = memory->r;
        log = &memory->log;
    }
    ASSERT_NE(r, nullptr);
    TiberaRequest *req = TiberaRequest_new(r);
    req->temp_dir = tb_pstrdup(r->pool, temp.path.c_str());
    HookData hooked;
    if (mode.hook) {
        req->upload_hook = collect;
        req->hook_data = &hooked;
    }
    ASSERT_EQ(TiberaRequest___parse(req), 0);
    EXPECT_TRUE(log->empty()) << log->front();

    Pairs parms = table_pairs(req->parms);
    const json &want_params = c.expected["params"];
    // Equal sizes are required before indexing. The comparison is by position, so repeated names
    // must also keep their order.
    ASSERT_EQ(parms.size(), want_params.size());
    for (size_t i = 0; i < parms.size(); ++i) {
        const json &want = want_params[i];
        SCOPED_TRACE("parameter " + std::to_string(i) + " " + want["name"].get<std::string>());
        EXPECT_EQ(parms[i].first, want["name"].get<std::string>());
        if (want.contains("value")) {
            EXPECT_EQ(parms[i].second, want["value"].get<std::string>());
        }
        for (const auto &part : want.value("contains", json::array()))
            EXPECT_NE(parms[i].second.find(part.get<std::string>()), std::string::npos) << part;
    }
    // A module asking by name gets the first value sent under that name.
    for (const auto &want : want_params) {
        if (!want.contains("value")) continue;
        const std::string name = want["name"];
        const char *got = TiberaRequest_param(req, name.c_str());
        ASSERT_NE(got, nullptr) << name;
        for (const auto &first : want_params)
            if (first["name"] == name) {
                // With a=1 and a=2 expected, both rounds of the outer loop want "1". If the first
                // entry of that name has no exact value, got is compared with itself.
                EXPECT_EQ(got, first.value("value", std::string(got))) << name;
                break;
            }
    }

    const json &want_uploads = c.expected["uploads"];
    size_t i = 0;
    for (TiberaUpload *u = req->upload; u; u = u->next, ++i) {
        ASSERT_LT(i, want_uploads.size());
        const json &want = want_uploads[i];
        SCOPED_TRACE("upload " + std::to_string(i) + " " + want["name"].get<std::string>());
        // Comparing a null char pointer with a std::string is undefined, so null has to stop the
        // check here.
        ASSERT_NE(u->name, nullptr);
        ASSERT_NE(u->filename, nullptr);
        EXPECT_EQ(u->name, want["name"].get<std::string>());
        EXPECT_EQ(u->filename, want["filename"].get<std::string>());
        EXPECT_EQ(u->size, want["size"].get<long>());
        if (want.contains("content_type")) {
            const char *type = u->info ? tb_table_get(u->info, "Content-Type") : nullptr;
            ASSERT_NE(type, nullptr);
            EXPECT_EQ(type, want["content_type"].get<std::string>());
        }
        std::string content;
        if (mode.hook) {
            EXPECT_EQ(u->fp, nullptr);
            EXPECT_EQ(u->tempname, nullptr);
            content = hooked.content[u];
        } else {
            ASSERT_NE(u->fp, nullptr);
            content = read_stream(u->fp);
        }
        // u->size is the library's own count; this compares the bytes that really arrived.
        EXPECT_EQ(content.size(), want["size"].get<size_t>());
        EXPECT_EQ(sha256_hex(content), want["sha256"].get<std::string>());
        if (want.contains("content")) {
            EXPECT_EQ(content, want["content"].get<std::string>());
        }
    }
    // The assertion inside the loop catches surplus uploads, this one missing ones.
    EXPECT_EQ(i, want_uploads.size());

    // Temporary files are expected to go with the pool, so it is destroyed before the directory is
    // inspected. From here on r, req and the uploads are dangling.
    if (file) file->release();
    if (memory) memory->release();
    EXPECT_TRUE(temp.empty()) << "temporary files left in " << temp.path;
}

TEST(Clients, EveryCaptureGivesWhatItsClientMeant)
{
    std::vector<Capture> captures = load_captures();
    // Without a minimum, a data directory with no captures would pass by looping over nothing.
    ASSERT_GE(captures.size(), 8u);
    for (const auto &c : captures) check(c, {0, false});
}

TEST(Clients, EveryCaptureGivesTheSameInEveryPieceSize)
{
    // Pieces of one byte make every boundary and line end straddle reads; 1L << 20 hands over a
    // body of up to 1048576 bytes in one.
    for (const auto &c : load_captures())
        for (long piece : {1L, 3L, 64L, 5119L, 5120L, 1L << 20}) check(c, {piece, false});
}

TEST(Clients, EveryCaptureGivesTheSameToAHook)
{
    // Both ways of delivering the body are repeated with the hook: from the file, and from memory
    // seven bytes at a time.
    for (const auto &c : load_captures()) {
        check(c, {0, true});
        check(c, {7, true});
    }
}

}  // namespace
