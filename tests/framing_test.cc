// The framing of multipart bodies, line by line: delimiter lines and their
// look-alikes, transport padding, the close delimiter and what follows it,
// malformed part headers and bodies that end early.  The cases are the table
// of tests/data/framing.json, which the command's tests run through `tolva
// parse` as well; here each runs through the library at every read size, to
// temporary files and to the hook.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "multipart_forms.h"
#include "temp_dir.h"
#include "test_support.h"
#include "tolva/tibera_request.h"

using json = nlohmann::json;

namespace
{

struct Case {
    std::string name, boundary, body;
    long announced;  // the Content-Length, which may be more than the body
    bool big;        // read at large sizes only
    int status;
    Pairs params;
    std::vector<std::string> log;
    bool check_uploads;
    std::vector<Upload> uploads;
};

// A text of pieces: a string, or {"repeat": text, "count": n}.
std::string pieces(const json &j)
{
    std::string out;
    for (const auto &piece : j) {
        if (piece.is_string()) {
            out += piece.get<std::string>();
        } else {
            const std::string text = piece.at("repeat");
            for (long i = 0, n = piece.at("count"); i < n; ++i) out += text;
        }
    }
    return out;
}

std::vector<Case> load_cases()
{
    std::ifstream in(TOLVA_TEST_DATA "/framing.json");
    std::stringstream text;
    text << in.rdbuf();
    const json table = json::parse(text.str());
    std::vector<Case> cases;
    for (const auto &j : table.at("cases")) {
        Case c;
        c.name = j.at("name");
        c.boundary = j.at("boundary");
        c.body = pieces(j.at("body"));
        c.announced = j.value("announced", static_cast<long>(c.body.size()));
        c.big = j.value("big", false);
        c.status = j.at("status");
        for (const auto &p : j.at("params")) c.params.emplace_back(p.at(0), p.at(1));
        // The host's line for a body that ends early names its figures.
        const std::string short_body = "request body ended after " + std::to_string(c.body.size()) + " of " +
                                       std::to_string(c.announced) + " bytes";
        for (const auto &line : j.at("log")) c.log.push_back(line == "{short}" ? short_body : line.get<std::string>());
        c.check_uploads = j.contains("uploads");
        if (c.check_uploads) {
            for (const auto &u : j.at("uploads")) {
                const std::string content = u.at("content");
                c.uploads.push_back({u.at("name"), u.at("filename"), content, static_cast<long>(content.size())});
            }
        }
        cases.push_back(std::move(c));
    }
    return cases;
}

struct Hooked {
    std::map<TiberaUpload *, std::string> bytes;
    static int hook(void *data, const char *chunk, int length, TiberaUpload *upload)
    {
        static_cast<Hooked *>(data)->bytes[upload].append(chunk, static_cast<size_t>(length));
        return length;
    }
};

std::vector<Upload> uploads_of(const TiberaRequest *req, const Hooked &hooked)
{
    std::vector<Upload> out;
    for (TiberaUpload *u = req->upload; u; u = u->next) {
        Upload got{u->name ? u->name : "(null)", u->filename ? u->filename : "(null)", "", u->size};
        if (u->fp) {
            std::rewind(u->fp);
            char buf[4096];
            size_t n;
            while ((n = std::fread(buf, 1, sizeof buf, u->fp)) > 0) got.content.append(buf, n);
        } else if (hooked.bytes.count(u)) {
            got.content = hooked.bytes.at(u);
        }
        out.push_back(got);
    }
    return out;
}

}  // namespace

TEST(Framing, TableAtEveryReadSize)
{
    const std::vector<Case> cases = load_cases();
    ASSERT_FALSE(cases.empty());
    for (const Case &c : cases) {
        const std::vector<long> sizes =
            c.big ? std::vector<long>{5120, 0} : std::vector<long>{1, 2, 3, 7, 64, 5119, 5120, 0};
        for (long piece : sizes) {
            for (bool with_hook : {false, true}) {
                SCOPED_TRACE(testing::Message() << c.name << ", piece " << piece << (with_hook ? ", hook" : ", file"));
                TempDir dir;
                TestRequest t("POST", "/",
                              {{"Content-Type", "multipart/form-data; boundary=" + c.boundary},
                               {"Content-Length", std::to_string(c.announced)}},
                              c.body);
                if (piece) t.body_in_pieces(piece);
                TiberaRequest *req = TiberaRequest_new(t.r);
                req->temp_dir = dir.c_str();
                Hooked hooked;
                if (with_hook) {
                    req->upload_hook = Hooked::hook;
                    req->hook_data = &hooked;
                }
                EXPECT_EQ(TiberaRequest_parse_multipart(req), c.status);
                EXPECT_EQ(table_pairs(req->parms), c.params);
                EXPECT_EQ(t.log, c.log);
                if (c.check_uploads) {
                    EXPECT_EQ(uploads_of(req, hooked), c.uploads);
                }
                // Nothing of the body is left unread, but where a bad header
                // line stopped the parse at once.
                const bool stopped = !c.log.empty() && c.log.back().find("header line") != std::string::npos;
                if (!stopped) {
                    EXPECT_EQ(t.delivered, c.body.size());
                }
                t.release();
                EXPECT_TRUE(dir.files().empty());
            }
        }
    }
}

/* ---------------------------------------------------------------------------
 * The parse against a model of the framing rules, on random bodies
 * ------------------------------------------------------------------------- */

namespace
{

// The framing rules written over the whole body at once: what a parse must
// give (status, the last log line, parameters, uploads) for body, announced
// as it is or, when cut, longer.  Content-Disposition lines are only of the
// forms the generator below writes.
struct Model {
    std::string body, delimiter;
    size_t bufsize;
    bool cut;

    enum Kind { kContent, kDelimiter, kClose };

    Kind kind(size_t at) const
    {
        const std::string s = body.substr(std::min(at, body.size()));
        const size_t n = delimiter.size();
        if (s.compare(0, n, delimiter) != 0) return kContent;
        if (s.compare(n, 2, "--") == 0) return kClose;
        const size_t end = s.find_first_not_of(" \t", n);
        if (end == std::string::npos || end + 2 > bufsize - 2) return kContent;
        if (s[end] == '\n' || (s[end] == '\r' && end + 1 < s.size() && s[end + 1] == '\n')) return kDelimiter;
        return kContent;
    }

    struct Result {
        int status = 0;
        std::string log;  // the last line
        Pairs params;
        std::vector<Upload> uploads;
    };

    // A name of token characters, a colon right behind it, no CR; the line
    // is text up to its first NUL.
    static bool well_formed(const std::string &line)
    {
        const std::string text = line.substr(0, line.find('\0'));
        auto token = [](char c) {
            return std::isalnum(static_cast<unsigned char>(c)) || std::strchr("!#$%&'*+-.^_`|~", c);
        };
        size_t colon = 0;
        while (colon < text.size() && token(text[colon])) ++colon;
        return colon > 0 && colon < text.size() && text[colon] == ':' && text.find('\r') == std::string::npos;
    }

    Result run() const
    {
        Result out;
        if (body.empty() && !cut) return out;  // no body at all
        size_t pos = 0;
        bool closed = false;
        auto end = [&](const char *why) {
            out.status = 400;
            out.log = why;
            return out;
        };
        for (;;) {
            // The next delimiter line, line by line.
            for (;;) {
                const Kind k = kind(pos);
                if (k == kClose) {
                    closed = true;
                    break;
                }
                if (k == kDelimiter) {
                    pos = body.find('\n', pos) + 1;
                    break;
                }
                const size_t lf = body.find('\n', pos);
                if (lf == std::string::npos) {
                    pos = body.size();
                    break;
                }
                pos = lf + 1;
            }
            if (closed || pos >= body.size()) break;
            // The header block.
            std::vector<std::string> lines;
            bool ended = false;
            for (;;) {
                const size_t lf = body.find('\n', pos);
                if (lf == std::string::npos) break;
                std::string text = body.substr(pos, lf - pos);
                if (!text.empty() && text.back() == '\r') text.pop_back();
                pos = lf + 1;
                if (text.empty() || text[0] == '\0') {
                    ended = true;
                    break;
                }
                if (text.size() + 2 > bufsize) return end("[libtolva] multipart header line longer than 5120 bytes");
                lines.push_back(text);
            }
            for (const auto &line : lines)
                if (!well_formed(line)) return end("malformed");
            if (!ended) break;
            std::string name, filename;
            bool has_name = false, is_file = false;
            for (const auto &line : lines) {
                if (line.compare(0, 20, "Content-Disposition:") != 0) continue;
                const size_t n = line.find("name=\"");
                if (n != std::string::npos && line.compare(n - 1, 1, " ") == 0) {
                    has_name = true;
                    name = line.substr(n + 6, line.find('"', n + 6) - n - 6);
                }
                const size_t f = line.find("filename=\"");
                if (f != std::string::npos) {
                    is_file = true;
                    filename = line.substr(f + 10, line.find('"', f + 10) - f - 10);
                }
                break;
            }
            if (!has_name) continue;  // passed over: the next search skips its content
            // The content: up to the line break of the first delimiter line
            // or close delimiter, which may follow the header block at once.
            size_t stop = pos;
            Kind k = kind(pos);
            if (k == kContent) {
                size_t lf = pos;
                while ((lf = body.find('\n', lf)) != std::string::npos && (k = kind(lf + 1)) == kContent) ++lf;
                stop = lf == std::string::npos ? body.size() : lf > pos && body[lf - 1] == '\r' ? lf - 1 : lf;
            }
            const std::string content = body.substr(pos, stop - pos);
            const bool whole = k != kContent;
            if (is_file) {
                out.params.emplace_back(name, filename);
                out.uploads.push_back({name, filename, content, static_cast<long>(content.size())});
            } else if (whole) {
                out.params.emplace_back(name, content.substr(0, content.find('\0')));
            }
            if (k == kClose) {
                closed = true;
                break;
            }
            pos = stop;
            if (!whole) break;
        }
        if (closed) return out;
        return end(cut ? "[libtolva] request body incomplete"
                       : "[libtolva] multipart body ends without its close delimiter");
    }
};

// A random body of parts: delimiter lines with and without padding, their
// look-alikes, fields, files, parts passed over, malformed header lines,
// content full of delimiter beginnings, and close delimiters with text
// behind them.
std::string random_body(std::mt19937 &draw, const std::string &b)
{
    auto pick = [&](std::initializer_list<std::string> choices) {
        return std::string(*(choices.begin() + draw() % choices.size()));
    };
    auto content = [&] {
        std::string s;
        for (size_t n = draw() % 40; s.size() < n;) {
            switch (draw() % 9) {
                case 0:
                    s += pick({"\r\n", "\n"}) + "--" + b.substr(0, draw() % (b.size() + 1));
                    break;
                case 1:
                    s += pick({"\r\n", "\n"}) + "--" + b + pick({"X", "-", " x", "\t-", "\r", "-\r\n"});
                    break;
                case 2:
                    s += std::string(draw() % 9, "\r\n- p"[draw() % 5]);
                    break;
                default:
                    s += "ab-\r\n\t \0"[draw() % 8];
            }
        }
        return s;
    };
    std::string body = draw() % 4 ? "" : content() + "\r\n";
    for (int parts = static_cast<int>(draw() % 5); parts > 0; --parts) {
        const std::string eol = draw() % 3 ? "\r\n" : "\n";
        body += "--" + b + (draw() % 4 ? "" : pick({" ", "\t", " \t "})) + eol;
        const std::string name = std::string(1, "abc"[draw() % 3]);
        switch (draw() % 10) {
            case 0:
                body += "Content-Type: text/plain" + eol;  // no Content-Disposition
                break;
            case 1:
                body += "Content-Disposition: form-data" + eol;  // no name
                break;
            case 2:
                body += pick({"NoColon", "Bad Name: x", ": x", "X: a\rb", "Content-\risposition: x"}) + eol;
                break;
            case 3:
            case 4:
                body += "Content-Disposition: form-data; name=\"" + name + "\"; filename=\"" + name + ".txt\"" + eol +
                        "Content-Type: text/plain" + eol;
                break;
            default:
                body += "Content-Disposition: form-data; name=\"" + name + "\"" + eol;
        }
        if (draw() % 12) body += eol;
        body += content();
        if (draw() % 3) body += eol;
    }
    if (draw() % 5) body += "--" + b + "--" + pick({"", "", "\r\n", "junk\r\n", "--\r\n", "\r\nepilogue\r\n--" + b});
    return body;
}

}  // namespace

TEST(Framing, ParseMatchesTheModelOnRandomBodies)
{
    std::mt19937 draw(17);
    int whole = 0;
    for (int round = 0; round < 10000; ++round) {
        const std::string b = round % 5 ? "B" : "AaB03x";
        std::string body = random_body(draw, b);
        size_t announced = body.size();
        const bool cut = draw() % 6 == 0 && !body.empty();
        if (cut) body.resize(draw() % body.size());
        Model model{body, "--" + b, 5120, cut};
        const Model::Result want = model.run();
        if (want.status == 0) ++whole;

        const long piece = draw() % 3 ? static_cast<long>(1 + draw() % 70) : 0;
        TestRequest t(
            "POST", "/",
            {{"Content-Type", "multipart/form-data; boundary=" + b}, {"Content-Length", std::to_string(announced)}},
            body);
        if (piece) t.body_in_pieces(piece);
        TiberaRequest *req = TiberaRequest_new(t.r);
        Hooked hooked;
        req->upload_hook = Hooked::hook;
        req->hook_data = &hooked;
        const int status = TiberaRequest_parse_multipart(req);
        const std::string last = t.log.empty() ? "" : t.log.back();
        // A cut body after its close delimiter leaves the host's line alone.
        const std::string short_body =
            "request body ended after " + std::to_string(body.size()) + " of " + std::to_string(announced) + " bytes";
        const bool same_log = want.log == "malformed" ? last.rfind("[libtolva] malformed", 0) == 0
                              : want.status == 0
                                  ? t.log.empty() || (cut && t.log == std::vector<std::string>{short_body})
                                  : last == want.log;
        const bool same = status == want.status && same_log && table_pairs(req->parms) == want.params &&
                          uploads_of(req, hooked) == want.uploads;
        ASSERT_TRUE(same) << "round " << round << ", piece " << piece << ", body " << testing::PrintToString(body)
                          << " of " << announced << "\n status " << status << " (want " << want.status << "), log "
                          << testing::PrintToString(t.log) << " (want " << want.log << ")\n params "
                          << testing::PrintToString(table_pairs(req->parms)) << "\n want   "
                          << testing::PrintToString(want.params) << "\n uploads "
                          << testing::PrintToString(uploads_of(req, hooked)) << "\n want    "
                          << testing::PrintToString(want.uploads);
    }
    EXPECT_GT(whole, 2000);  // most bodies are well framed, so their parts are compared
}
