// The HTML pages of "tolva serve".
#include "serve_pages.h"

#include <algorithm>
#include <cstring>

#include "json_writer.h"
#include "response.h"
#include "tolva/tibera_cookie.h"
#include "tolva/tibera_request.h"
#include "tolva_bytes.h"

namespace
{

// The stylesheet goes into the head of each page as it stands, through page_start, so it must
// never hold a closing style tag. Its class names are tied to the markup built below: esc is what
// html_text wraps around odd bytes, more marks what was cut, empty stands for a missing value. The
// pre-wrap on .value matters too, because html_text lets line breaks through as they are. Dark
// mode only redefines the variables, so a colour written straight into a rule stays the same in
// both schemes.
constexpr const char kStyle[] = R"css(
:root{color-scheme:light dark;--fg:#1c2330;--muted:#5d6676;--bg:#f5f6f8;--card:#fff;--line:#dde1e7;
--accent:#1f5fd6;--ok:#17753a;--ok-bg:#e3f4e8;--bad:#b42318;--bad-bg:#fdecea;--code:#eef1f5}
@media (prefers-color-scheme:dark){:root{--fg:#e4e7ec;--muted:#9ba4b2;--bg:#14171c;--card:#1d2128;
--line:#333a45;--accent:#6ea3ff;--ok:#5fd38a;--ok-bg:#173524;--bad:#ff8a80;--bad-bg:#3d1c1a;--code:#262b33}}
*{box-sizing:border-box}
body{margin:0;font:15px/1.5 system-ui,-apple-system,"Segoe UI",Roboto,sans-serif;color:var(--fg);background:var(--bg)}
header{background:var(--card);border-bottom:1px solid var(--line)}
header div{max-width:66rem;margin:0 auto;padding:.7rem 1.5rem;display:flex;gap:1.5rem;align-items:baseline}
header a{color:var(--fg);text-decoration:none}
header .brand{font-weight:700;font-size:1.1rem}
header nav a{color:var(--muted);margin-right:1rem}
main{max-width:66rem;margin:0 auto;padding:1.5rem}
h1{font-size:1.45rem;margin:.2rem 0 .4rem}
h2{font-size:1.05rem;margin:0 0 .8rem}
h2.below{margin-top:1.1rem}
p{margin:.4rem 0}
.lead{color:var(--muted);margin-bottom:1.2rem}
section{background:var(--card);border:1px solid var(--line);border-radius:10px;padding:1.1rem 1.3rem;margin:0 0 1.2rem}
label{display:block;font-weight:600;margin:.7rem 0 .25rem}
label.inline{display:inline-flex;gap:.35rem;align-items:center;font-weight:400;margin:.2rem 1.2rem .2rem 0}
fieldset{border:0;padding:0;margin:.7rem 0 0}
legend{font-weight:600;padding:0;margin-bottom:.25rem}
input[type=text],input[type=file],textarea,select{width:100%;padding:.45rem .6rem;border:1px solid var(--line);
border-radius:6px;background:var(--bg);color:inherit;font:inherit}
textarea{resize:vertical}
.grid{display:grid;grid-template-columns:repeat(auto-fit,minmax(14rem,1fr));gap:0 1.2rem}
.actions{display:flex;flex-wrap:wrap;gap:.7rem;margin-top:.4rem}
button{font:inherit;font-weight:600;padding:.5rem 1rem;border-radius:6px;border:1px solid var(--accent);
background:var(--accent);color:#fff;cursor:pointer}
button.secondary{background:transparent;color:var(--accent)}
.hint{color:var(--muted);font-size:.9rem}
table{border-collapse:collapse;width:100%;font-size:.92rem}
th,td{text-align:left;vertical-align:top;border-bottom:1px solid var(--line);padding:.4rem .55rem}
th{color:var(--muted);font-weight:600;font-size:.85rem}
tr:last-child td{border-bottom:0}
td.num{text-align:right;font-variant-numeric:tabular-nums;white-space:nowrap}
code,.mono{font-family:ui-monospace,SFMono-Regular,Menlo,Consolas,monospace;font-size:.86em}
.mono{word-break:break-all}
td.field,td.type{white-space:nowrap;word-break:normal}
td.bytes{word-break:normal;font-size:.8em}
td.sha256{font-size:.8em}
a{color:var(--accent)}
.value{white-space:pre-wrap;word-break:break-word}
code.block{display:block;background:var(--code);padding:.55rem .7rem;border-radius:6px;white-space:pre-wrap;word-break:break-all}
.esc{color:var(--bad);background:var(--bad-bg);border-radius:3px;padding:0 .1em;font-family:ui-monospace,monospace;font-size:.85em}
.badge{display:inline-block;padding:.15rem .7rem;border-radius:999px;font-weight:700}
.badge.ok{background:var(--ok-bg);color:var(--ok)}
.badge.bad{background:var(--bad-bg);color:var(--bad)}
.facts{display:grid;grid-template-columns:max-content 1fr;gap:.2rem 1.2rem;margin:.8rem 0 0}
.facts dt{color:var(--muted)}
.facts dd{margin:0}
.empty{color:var(--muted);font-style:italic}
.more{color:var(--muted);font-size:.85em;white-space:normal}
ol.log{margin:0;padding-left:1.4rem}
footer{max-width:66rem;margin:0 auto;padding:0 1.5rem 2rem;color:var(--muted);font-size:.88rem}
)css";

// Writes exactly two lower-case digits, high half first, so 0x0a gives "0a" and 0xe2 gives "e2".
// The parameter is unsigned on purpose: a signed char above 0x7f would shift to a negative index.
void append_hex(std::string &out, unsigned char byte)
{
    out += tolva::kHexLower[byte >> 4];
    out += tolva::kHexLower[byte & 15];
}

// The start of every page, up to and with the opening of main.
std::string page_start(const std::string &title)
{
    std::string out =
        "<!doctype html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
        "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n<title>";
    // The title is escaped here, so callers pass it raw; escaping it before the call would show
    // entities to the reader.
    out += html_text(title);
    // The three escapes are the UTF-8 bytes of a dash, in line with the charset declared above.
    // The space after them also ends the last escape, which would otherwise take in any hex digit
    // that followed.
    out += " \xe2\x80\x94 tolva serve</title>\n<style>";
    out += kStyle;
    out +=
        "</style>\n</head>\n<body>\n<header><div><a class=\"brand\" href=\"/\">tolva serve</a>"
        "<nav><a href=\"/\">Form</a><a href=\"/#cookies\">Cookies</a></nav></div></header>\n<main>\n";
    return out;
}

// Closes the main element that page_start left open. The footer is added as markup, unescaped, so
// whatever a caller puts in it must be escaped already, as echo_footer does with the address.
std::string page_end(const std::string &footer)
{
    std::string out = "</main>\n<footer>";
    out += footer;
    out += "</footer>\n</body>\n</html>\n";
    return out;
}

// Keeps a missing value apart from an empty one: null gives the word "none" in its own style,
// while "" gives an empty cell. Other text goes through shown_text, so it comes back escaped and,
// if long, cut.
std::string or_null(const char *text)
{
    return text != nullptr ? shown_text(text) : "<span class=\"empty\">none</span>";
}

// A line for the rows left out of a table, or nothing.
std::string more_rows(long count, const char *what)
{
    // Callers pass the total less the rows shown without testing it first; a table that fits gives
    // 0 and so adds nothing.
    if (count <= 0) return "";
    return "<p class=\"more\">\xe2\x80\xa6 and " + std::to_string(count) + " more " + what +
           " (the JSON document of /parse has them all)</p>\n";
}

// The cookies that r brought, as a table (or a line saying there are none).
std::string cookies_table(request_rec *r, const char *id)
{
    TiberaCookieJar *jar = TiberaCookie_parse(r, nullptr);
    // The jar's elements are pointers to cookies, not cookies themselves, hence the double
    // pointer. The values of a cookie are stored the same way, as pointers to strings.
    auto **cookies = reinterpret_cast<TiberaCookie **>(jar->elts);
    std::string out;
    // The id goes on this line as well as on the table, so the element can be found whether or not
    // cookies came.
    if (jar->nelts == 0) return "<p class=\"empty\" id=\"" + std::string(id) + "\">No cookies.</p>\n";
    out += "<table id=\"";
    out += id;
    out += "\">\n<tr><th>name</th><th>values</th></tr>\n";
    // The limit applies twice: to the cookies of the table here, and to the values of each cookie
    // below. Each cut adds its own line with the number left out.
    const int shown = std::min(jar->nelts, static_cast<int>(kShownRows));
    for (int i = 0; i < shown; ++i) {
        out += "<tr><td class=\"mono\">" + or_null(cookies[i]->name) + "</td><td class=\"value\">";
        auto **values = reinterpret_cast<char **>(cookies[i]->values->elts);
        const int values_shown = std::min(cookies[i]->values->nelts, static_cast<int>(kShownRows));
        for (int j = 0; j < values_shown; ++j) {
            if (j > 0) out += "<span class=\"hint\"> &amp; </span>";
            out += shown_text(values[j]);
        }
        out += more_rows(cookies[i]->values->nelts - values_shown, "values");
        out += "</td></tr>\n";
    }
    out += "</table>\n" + more_rows(jar->nelts - shown, "cookies");
    return out;
}

// Lists the lines in the order they were logged, up to kShownRows of them. The text is escaped by
// shown_text, which also shortens a very long line.
std::string log_list(const std::vector<std::string> &log)
{
    if (log.empty()) return "<p class=\"empty\" id=\"log\">Nothing was logged.</p>\n";
    std::string out = "<ol class=\"log\" id=\"log\">\n";
    const size_t shown = std::min(log.size(), kShownRows);
    for (size_t i = 0; i < shown; ++i) out += "<li><code>" + shown_text(log[i]) + "</code></li>\n";
    return out + "</ol>\n" + more_rows(static_cast<long>(log.size() - shown), "lines");
}

// The limit that a 413's log line names, as the option that sets it:
// "the body is over --max-files (100)", or nothing when no line names one.
std::string limit_hit(const std::vector<std::string> &log)
{
    for (const std::string &line : log) {
        // The first form of line: "request over max_files (100)" becomes "the body is over
        // --max-files (100)". The name runs from the end of the searched words, 13 characters
        // long, to the next " (", and the rest of the line is kept as it is.
        const size_t over = line.find("request over ");
        if (over != std::string::npos) {
            const size_t name = over + 13;
            const size_t value = line.find(" (", name);
            // Without a bracketed value the line names no limit in this form, so the search goes
            // on with the next line.
            if (value == std::string::npos) continue;
            std::string option = line.substr(name, value - name);
            // The log spells the limit with underscores and the command line with hyphens; only
            // the name is changed, not the value after it.
            std::replace(option.begin(), option.end(), '_', '-');
            return "the body is over --" + option + line.substr(value);
        }
        // The second form: "entity too large (2048, max=1024)" becomes "the body is over
        // --post-max (1024 bytes; it has 2048)". Each search starts where the one before it
        // matched. When one fails, its npos makes the later ones fail too, so the three can be
        // looked for first and tested together.
        const size_t large = line.find("entity too large (");
        const size_t max = line.find(", max=", large);
        const size_t end = line.find(')', max);
        if (large != std::string::npos && max != std::string::npos && end != std::string::npos) {
            // 18 is the length of the words searched for, bracket included, and the 6 below is
            // that of ", max=". Both must change along with their search strings.
            const size_t length = large + 18;
            return "the body is over --post-max (" + line.substr(max + 6, end - max - 6) + " bytes; it has " +
                   line.substr(length, max - length) + ")";
        }
    }
    return "";
}

// What a parse status means to a person.
const char *status_meaning(int parse_status, int http_status)
{
    // The HTTP status is looked at first, because a timeout is told by the answer's code and would
    // otherwise be described by whatever parse status came with it.
    if (http_status == 408) return "the body stopped arriving before its end: the server stopped waiting";
    switch (parse_status) {
        case 0:
            return "the whole request was parsed";
        case 400:
            return "the body could not be read whole, or the request is malformed";
        case 403:
            return "uploads are refused";
        case 411:
            return "the body has no length (a chunked body): the library needs Content-Length";
        case 413:
            return "the body is over --post-max or one of the --max-... limits (the log names which)";
        case 500:
            return "the body's type is none the library reads, or a file could not be written";
        case -1:
            return "the library could not read the body";
        default:
            return "";
    }
}

// Callback for tb_table_do that counts entries and ignores their content. Its data pointer must be
// an int that starts at 0.
int count_params(void *data, const char *, const char *)
{
    ++*static_cast<int *>(data);
    return 1;
}

// The state add_param_row keeps from one call to the next.
struct param_rows {
    std::string *out;
    // Both the number printed in the last row and the count of rows written, so the caller can
    // subtract it from the total to learn how many were left out.
    int index;
};

// Callback for tb_table_do that adds one table row to the string behind data. It answers 1 after a
// row and 0 once kShownRows rows are there.
int add_param_row(void *data, const char *key, const char *val)
{
    auto *rows = static_cast<param_rows *>(data);
    // Tested before the index grows, so at the limit the index stays equal to the rows written and
    // does not count the refused one.
    if (static_cast<size_t>(rows->index) == kShownRows) return 0;
    ++rows->index;
    *rows->out += "<tr><td class=\"num\">" + std::to_string(rows->index) + "</td><td class=\"mono\">" +
                  shown_text(key) + "</td><td class=\"value\">" + shown_text(val) + "</td></tr>\n";
    return 1;
}

// Separates bytes by one space and groups of eight by two: nine bytes from 00 to 08 give "00 01 02
// 03 04 05 06 07  08". The result holds only hex digits and spaces, so upload_row adds it without
// escaping.
std::string first_bytes_hex(const std::string &bytes)
{
    std::string out;
    for (size_t i = 0; i < bytes.size(); ++i) {
        if (i > 0) out += i % 8 == 0 ? "  " : " ";
        append_hex(out, static_cast<unsigned char>(bytes[i]));
    }
    return out;
}

// One row of the uploads table.
std::string upload_row(const EchoUpload &upload)
{
    const TiberaUpload *u = upload.upload;
    // An upload may have no info table at all, so that is checked before the lookup; either way a
    // missing type ends up as null, which or_null shows as "none".
    const char *type = u->info != nullptr ? tb_table_get(u->info, "Content-Type") : nullptr;
    // What a browser sends for a file input left empty.
    const bool none_chosen = u->filename != nullptr && *u->filename == '\0' && u->size == 0;
    return "<tr class=\"upload\"><td class=\"mono field\">" + or_null(u->name) + "</td><td class=\"value filename\">" +
           (none_chosen ? "<span class=\"empty\">no file chosen</span>" : or_null(u->filename)) +
           "</td><td class=\"num size\">" + std::to_string(u->size) + "</td><td class=\"mono type\">" + or_null(type) +
           "</td><td class=\"mono sha256\">" +
           (upload.sha256.empty() ? "<span class=\"empty\">none</span>" : upload.sha256) +
           "</td><td class=\"mono bytes\">" + first_bytes_hex(upload.first_bytes) + "</td></tr>\n";
}

// Picks the largest unit that divides the limit exactly, so no figure is rounded: 2097152 gives "2
// MiB", 65536 gives "64 KiB" and 1536 stays "1536 bytes". Zero and negative numbers mean that
// there is no limit, and are tested first because 0 would otherwise read "0 MiB".
std::string limit_text(long post_max)
{
    if (post_max <= 0) return "no limit";
    if (post_max % (1024 * 1024) == 0) return std::to_string(post_max / (1024 * 1024)) + " MiB";
    if (post_max % 1024 == 0) return std::to_string(post_max / 1024) + " KiB";
    return std::to_string(post_max) + " bytes";
}

// The same parse for any client; the address is the one the browser used.
std::string echo_footer(request_rec *r, const ServePageContext &context)
{
    const char *host = tb_table_get(r->headers_in, "Host");
    // A missing or empty Host header falls back to the configured address. The header is the
    // client's own text, which is why the address is escaped when it goes into the command below.
    const std::string url = host != nullptr && *host != '\0' ? std::string("http://") + host : context.base_url;
    return "The same parse as JSON, for any client: <code>curl -F upload=@FILE " + shown_text(url) +
           "/parse</code>. Bodies up to " + limit_text(context.post_max) + ".";
}

}  // namespace

// Turns arbitrary bytes into HTML text that is valid UTF-8. Whole multi-byte characters are
// copied, the five special characters become entities, and a byte that belongs to no character is
// written out as a marked escape: a lone 0xff shows as \xff. The whole input is converted;
// shown_text is the variant that cuts.
std::string html_text(std::string_view bytes)
{
    std::string out;
    out.reserve(bytes.size());
    size_t i = 0;
    while (i < bytes.size()) {
        auto byte = static_cast<unsigned char>(bytes[i]);
        // A length of 0 means that no valid sequence starts here. Such a byte falls through to the
        // switch and is escaped alone, and decoding starts afresh at the next one.
        size_t length = byte >= 0x80 ? utf8_sequence(bytes.substr(i)) : 1;
        if (byte >= 0x80 && length > 0) {
            out.append(bytes.data() + i, length);
            i += length;
            continue;
        }
        ++i;
        switch (byte) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                out += "&quot;";
                break;
            case '\'':
                out += "&#39;";
                break;
            // These three are control characters as well, so they need their own cases to stay out
            // of the escape branch below.
            case '\t':
            case '\n':
            case '\r':
                out += static_cast<char>(byte);
                break;
            default:
                // A byte that is no character, or one that shows nothing.
                if (byte >= 0x80 || tolva::is_control(static_cast<char>(byte))) {
                    out += "<span class=\"esc\">\\x";
                    append_hex(out, byte);
                    out += "</span>";
                } else {
                    out += static_cast<char>(byte);
                }
        }
    }
    return out;
}

// Escapes like html_text but stops once the HTML reaches kShownHtml, then tells how much is
// missing. A value that fits comes back whole, without a note.
std::string shown_text(std::string_view bytes)
{
    // A character at a time, so that a value is cut at a character's start,
    // and past the limit by one escape at the most.
    size_t shown = 0;
    std::string out;
    // The limit is measured on the HTML made so far, not on the input: an ampersand counts as 5
    // and an escaped control byte as its whole span.
    while (shown < bytes.size() && out.size() < kShownHtml) {
        size_t step = 1;
        // An invalid byte gives a length of 0, which is raised to 1; otherwise the loop would
        // never move past it.
        if (static_cast<unsigned char>(bytes[shown]) >= 0x80)
            step = std::max<size_t>(1, utf8_sequence(bytes.substr(shown)));
        out += html_text(bytes.substr(shown, step));
        shown += step;
    }
    if (shown == bytes.size()) return out;
    // The digest covers the full value, the part already shown included, so two long values that
    // start alike can still be told apart.
    return out + "<span class=\"more\"> \xe2\x80\xa6 " + std::to_string(bytes.size() - shown) + " more bytes, " +
           std::to_string(bytes.size()) + " in all, SHA-256 " + sha256_hex(bytes) + "</span>";
}

std::string form_page(request_rec *r, const ServePageContext &context)
{
    std::string out = page_start("Send a form");
    // The html delimiter of this raw string is needed: the markup further down holds a bracket
    // followed by a quote, as in the Domain placeholder, which would end a plain raw string. The
    // page has two separate forms, one posting to /results and one sending a cookie to /cookie by
    // GET. Each of the first form's buttons names its own encoding, which overrides that of the
    // form.
    out += R"html(<h1>Send a form to the library</h1>
<p class="lead">Fill in what you like and send it in either encoding. The results page shows what tolva makes of
the request: every parameter in its order, every uploaded file with its size and SHA-256, the cookies and the
library's log.</p>
<form id="form" method="post" action="/results" enctype="multipart/form-data">
<section>
<h2>Text</h2>
<div class="grid">
<div><label for="title">Title</label><input type="text" id="title" name="title" value="Quarterly report"></div>
<div><label for="author">Author</label><input type="text" id="author" name="author" placeholder="Ada Lovelace"></div>
</div>
<label for="notes">Notes</label>
<textarea id="notes" name="notes" rows="4" placeholder="Several lines, any characters"></textarea>
</section>
<section>
<h2>Choices</h2>
<fieldset><legend>Tags <span class="hint">(checkboxes of one name: each ticked one is a value)</span></legend>
<label class="inline"><input type="checkbox" name="tag" value="draft"> draft</label>
<label class="inline"><input type="checkbox" name="tag" value="review"> review</label>
<label class="inline"><input type="checkbox" name="tag" value="final"> final</label>
<label class="inline"><input type="checkbox" name="tag" value="archive"> archive</label>
</fieldset>
<label for="colour">Colours <span class="hint">(several with Ctrl or &#8984;)</span></label>
<select id="colour" name="colour" multiple size="5">
<option>red</option><option>orange</option><option>green</option><option>blue</option><option>violet</option>
</select>
</section>
<section>
<h2>Files</h2>
<div class="grid">
<div><label for="attachment">One file</label><input type="file" id="attachment" name="attachment"></div>
<div><label for="files">Several files</label><input type="file" id="files" name="files" multiple></div>
</div>
<p class="hint">Uploads go to temporary files of the request, which are removed once the answer is sent.</p>
</section>
<section>
<h2>Send</h2>
<div class="actions">
<button type="submit" id="send-multipart" formenctype="multipart/form-data">Send as multipart/form-data</button>
<button type="submit" id="send-urlencoded" class="secondary"
 formenctype="application/x-www-form-urlencoded">Send as application/x-www-form-urlencoded</button>
</div>
<p class="hint">A url-encoded body carries the file names only, not their content.</p>
</section>
</form>
<section id="cookies">
<h2>Cookies</h2>
<p>Your browser sent these cookies with this page:</p>
)html";
    // The markup is split here to insert the cookies of this very request. The id differs from the
    // one on the results page because the section around it is already called "cookies", the
    // target of the /#cookies links.
    out += cookies_table(r, "cookie-list");
    out += R"html(<form method="get" action="/cookie">
<div class="grid">
<div><label for="c-name">Name</label><input type="text" id="c-name" name="name" value="session"></div>
<div><label for="c-value">Value</label><input type="text" id="c-value" name="value" value="42"></div>
<div><label for="c-expires">Expires</label><input type="text" id="c-expires" name="expires" placeholder="+1d, +3h, now"></div>
<div><label for="c-max-age">Max-Age (seconds)</label><input type="text" id="c-max-age" name="max-age" placeholder="3600"></div>
<div><label for="c-path">Path</label><input type="text" id="c-path" name="path" placeholder="/"></div>
<div><label for="c-domain">Domain</label><input type="text" id="c-domain" name="domain" placeholder="(this host)"></div>
<div><label for="c-samesite">SameSite</label><select id="c-samesite" name="samesite">
<option value="">(none)</option><option>Lax</option><option>Strict</option><option>None</option></select></div>
</div>
<fieldset>
<label class="inline"><input type="checkbox" name="httponly" value="on"> HttpOnly</label>
<label class="inline"><input type="checkbox" name="secure" value="on"> Secure</label>
<label class="inline"><input type="checkbox" name="partitioned" value="on"> Partitioned</label>
</fieldset>
<div class="actions"><button type="submit" class="secondary" id="set-cookie">Set the cookie</button></div>
</form>
<p class="hint">An HttpOnly cookie is hidden from the page's scripts (<code>document.cookie</code>) and still sent back
with every request.</p>
</section>
)html";
    out += page_end(echo_footer(r, context));
    return out;
}

// Reports a parse that has already been done: req, the uploads and the log all come from result.
// Two statuses are in play, the library's own, which decides the badge, and the HTTP answer's,
// which is mentioned only when it is not 200.
std::string results_page(request_rec *r, const EchoResult &result, int http_status, const ServePageContext &context)
{
    const TiberaRequest *req = result.req;
    const int status = req->status;
    std::string out = page_start("Results");
    out += "<h1>What tolva made of the request</h1>\n<section>\n<p id=\"status\">";
    out += status == 0 ? "<span class=\"badge ok\">" : "<span class=\"badge bad\">";
    out += "parse status " + std::to_string(status) + "</span> ";
    // Only a 413 is worth a search of the log. If no line names the limit, the string stays empty
    // and the general wording of status_meaning is used instead.
    const std::string limit = status == 413 ? limit_hit(result.log) : "";
    // The limit comes from log text and is escaped; status_meaning returns fixed strings and needs
    // no escaping.
    out += !limit.empty() ? html_text(limit) : status_meaning(status, http_status);
    if (http_status != 200)
        out += " (answered " + std::to_string(http_status) + " " + tolva_status_reason(http_status) + ")";
    out += "</p>\n<dl class=\"facts\">\n<dt>Request</dt><dd class=\"mono\">" + shown_text(r->method) + " " +
           shown_text(r->unparsed_uri != nullptr ? r->unparsed_uri : "") + "</dd>\n";
    out += "<dt>Content-Type</dt><dd class=\"mono\">" + or_null(tb_table_get(r->headers_in, "Content-Type")) +
           "</dd>\n<dt>Content-Length</dt><dd class=\"mono\">" +
           or_null(tb_table_get(r->headers_in, "Content-Length")) + "</dd>\n</dl>\n</section>\n";

    int params = 0;
    // A first walk just to count, since the heading gives the total before any row is written, and
    // the table below may stop short of it. The list of arguments ends with a null that is cast to
    // a pointer type.
    tb_table_do(count_params, &params, req->parms, static_cast<const char *>(nullptr));
    out += "<section>\n<h2>Parameters (" + std::to_string(params) + ")</h2>\n";
    if (params == 0) {
        out += "<p class=\"empty\" id=\"params\">No parameters.</p>\n</section>\n";
    } else {
        out += "<table id=\"params\">\n<tr><th>#</th><th>name</th><th>value</th></tr>\n";
        param_rows rows{&out, 0};
        tb_table_do(add_param_row, &rows, req->parms, static_cast<const char *>(nullptr));
        // The index now holds the rows written, so the difference is what the limit left out, 0
        // when all fitted.
        out += "</table>\n" + more_rows(params - rows.index, "parameters") +
               "<p class=\"hint\">In the order read: the query string first, then the body. A file "
               "field's value is its file name.</p>\n</section>\n";
    }

    out += "<section>\n<h2>Uploads (" + std::to_string(result.uploads.size()) + ")</h2>\n";
    if (result.uploads.empty()) {
        out += "<p class=\"empty\" id=\"uploads\">No files.</p>\n</section>\n";
    } else {
        out +=
            "<table id=\"uploads\">\n<tr><th>field</th><th>file name</th><th>size</th><th>content "
            "type</th><th>SHA-256</th><th>first bytes</th></tr>\n";
        // The heading above counts all uploads, while the table stops at kShownRows; more_rows
        // accounts for the difference.
        const size_t shown = std::min(result.uploads.size(), kShownRows);
        for (size_t i = 0; i < shown; ++i) out += upload_row(result.uploads[i]);
        out += "</table>\n" + more_rows(static_cast<long>(result.uploads.size() - shown), "uploads") +
               "<p class=\"hint\">The files were temporary files of this request; they are gone now "
               "the answer is sent.</p>\n</section>\n";
    }

    out += "<section>\n<h2>Cookies</h2>\n" + cookies_table(r, "cookies") + "</section>\n";
    out +=
        "<section>\n<h2>Log (" + std::to_string(result.log.size()) + ")</h2>\n" + log_list(result.log) + "</section>\n";
    out += "<p><a href=\"/\">Back to the form</a></p>\n";
    out += page_end(echo_footer(r, context));
    return out;
}

// Shows the outcome of a request to set a cookie. A null set_cookie means that none was set, and
// only then is error read.
std::string cookie_page(request_rec *r, const char *set_cookie, const std::string &error,
                        const std::vector<std::string> &log)
{
    std::string out = page_start("Cookie");
    // Both branches leave their section open, so that the log can follow inside it; it is closed
    // after the log. A change to one branch has to keep that balance.
    if (set_cookie != nullptr) {
        out +=
            "<h1>Cookie set</h1>\n<section>\n<p>The answer to this request carries:</p>\n<code class=\"block\" "
            "id=\"set-cookie\">Set-Cookie: " +
            shown_text(set_cookie) + "</code>\n";
    } else {
        out += "<h1>No cookie set</h1>\n<section>\n<p id=\"set-cookie\">" + html_text(error) + "</p>\n";
    }
    if (!log.empty()) out += "<h2 class=\"below\">Log</h2>\n" + log_list(log);
    out += "</section>\n<section>\n<h2>Cookies your browser sent with this request</h2>\n";
    // These are the cookies that came with this request, sent before the browser saw the new
    // Set-Cookie header. A cookie set just now therefore shows up only on the next request, which
    // the link back to the form makes.
    out += cookies_table(r, "cookie-list");
    out +=
        "<p><a href=\"/#cookies\" id=\"back\">Back to the form</a>: its cookie panel shows what your browser "
        "sends now.</p>\n</section>\n";
    out += page_end("");
    return out;
}

// A short page for an answer that has only a status and a message. It needs no request, hence the
// empty footer in place of the curl line.
std::string status_page(int status, const std::string &message)
{
    std::string title = std::to_string(status) + " " + tolva_status_reason(status);
    std::string out = page_start(title);
    // page_start has escaped its own copy of the title, so the heading needs it done again. The
    // message goes through html_text and is shown in full, however long it is.
    out += "<h1>" + html_text(title) + "</h1>\n<section>\n<p>" + html_text(message) +
           "</p>\n<p><a href=\"/\">Back to the form</a></p>\n</section>\n";
    out += page_end("");
    return out;
}
