// tolva fastcgi: FastCGI workers behind a front server such as nginx that
// answer every request with what the library makes of it, the JSON document
// of "tolva parse"; run as process managers run workers (php-fpm, spawn-fcgi,
// systemd): a socket of their own or one handed over, a supervisor and its
// workers, privileges dropped, a pid file and an error log.
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "command.h"
#include "echo_module.h"
#include "fastcgi.h"
#include "fastcgi_workers.h"
#include "options.h"
#include "request_options.h"

#ifndef TOLVA_VERSION
#define TOLVA_VERSION "unknown"
#endif

namespace
{

constexpr const char *kCommand = "fastcgi";
// Where systemd's socket activation puts the first socket it hands over.
constexpr int kListenFdsStart = 3;

struct fastcgi_settings {
    const char *socket_path = nullptr;
    const char *listen_address = nullptr;
    long socket_mode = 0660;
    const char *socket_owner = nullptr;
    const char *socket_group = nullptr;
    long backlog = 128;
    long timeout = 0;
    long request_timeout = 0;
    long children = 1;
    long max_requests = 0;
    const char *user = nullptr;
    const char *group = nullptr;
    bool allow_root = false;
    const char *pid_file = nullptr;
    const char *error_log = nullptr;
    EchoModuleSettings echo;
};

/* ---------------------------------------------------------------------------
 * The error log: a timestamp, the process and the request on every line
 * ------------------------------------------------------------------------- */

// Whom the workers run as.
struct identity {
    bool drop = false;
    uid_t uid = 0;
    gid_t gid = 0;
    std::string name;
    bool allow_root = false;
};

identity g_worker;

struct error_log {
    const char *path = nullptr;  // nullptr: stderr
    FILE *fp = stderr;
    std::string uri = "-";  // the request in hand, as the client sent its target
};

error_log g_log;

// Bytes of a client's (the target) or of a message that could end the line
// or move the terminal are written as \xHH.
void put_text(std::string &line, const char *text)
{
    for (const unsigned char *at = reinterpret_cast<const unsigned char *>(text); *at != 0; ++at) {
        if (*at < 0x20 || *at == 0x7f || *at == '\\') {
            char escaped[8];
            snprintf(escaped, sizeof escaped, "\\x%02x", *at);
            line += escaped;
        } else {
            line += static_cast<char>(*at);
        }
    }
}

void write_log(void *data, const char *file, int line_number, int, const char *message)
{
    auto &log = *static_cast<error_log *>(data);
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    tm parts{};
    gmtime_r(&now.tv_sec, &parts);
    char stamp[40];
    size_t length = strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%S", &parts);
    snprintf(stamp + length, sizeof stamp - length, ".%03ldZ", now.tv_nsec / 1000000);
    std::string line = std::string(stamp) + " [" + std::to_string(getpid()) + "] ";
    put_text(line, log.uri.c_str());
    line += ": ";
    put_text(line, message);
    if (file != nullptr && *file != '\0') line += " (" + std::string(file) + ":" + std::to_string(line_number) + ")";
    line += '\n';
    fwrite(line.data(), 1, line.size(), log.fp);
    fflush(log.fp);
}

void say(const std::string &message)
{
    write_log(&g_log, nullptr, 0, 0, message.c_str());
}

// SIGUSR1: the file is opened again by its name (after logrotate moved it);
// the old one stays in use when that fails.
void reopen_log(void *)
{
    if (g_log.path == nullptr) return;
    FILE *fp = fopen(g_log.path, "ae");
    if (fp == nullptr) {
        say(std::string("cannot reopen the error log: ") + strerror(errno));
        return;
    }
    // Made anew by the supervisor, it goes to the workers' user, who open
    // it next.
    if (g_worker.drop && geteuid() == 0) fchown(fileno(fp), g_worker.uid, g_worker.gid);
    if (g_log.fp != stderr) fclose(g_log.fp);
    g_log.fp = fp;
}

/* ---------------------------------------------------------------------------
 * The module, with the request's target for the log
 * ------------------------------------------------------------------------- */

std::atomic<TiberaRequest *> g_current{nullptr};

void forget_uri(void *)
{
    g_log.uri = "-";
}

void forget_request(void *)
{
    g_current.store(nullptr);
}

int logged_echo(request_rec *r, tolva_response_body *out, void *data)
{
    g_log.uri = r->unparsed_uri != nullptr ? r->unparsed_uri : "-";
    // Cleanups run in reverse: the target goes last, after the files'
    // removals have logged what they had to; the request, which a signal
    // handler walks, first.
    tb_register_cleanup(r->pool, nullptr, forget_uri, tb_null_cleanup);
    int status = echo_module(r, out, data);
    tb_register_cleanup(r->pool, nullptr, forget_request, tb_null_cleanup);
    return status;
}

/* ---------------------------------------------------------------------------
 * Users, groups and the worker's start
 * ------------------------------------------------------------------------- */

// The user or group named by a name or a number; false when there is none.
bool find_user(const char *name, uid_t &uid, gid_t &gid, std::string &user_name)
{
    long number = 0;
    const passwd *entry =
        parse_whole_number(name, 0, INT_MAX, number) ? getpwuid(static_cast<uid_t>(number)) : getpwnam(name);
    if (entry == nullptr) return false;
    uid = entry->pw_uid;
    gid = entry->pw_gid;
    user_name = entry->pw_name;
    return true;
}

bool find_group(const char *name, gid_t &gid)
{
    long number = 0;
    const group *entry =
        parse_whole_number(name, 0, INT_MAX, number) ? getgrgid(static_cast<gid_t>(number)) : getgrnam(name);
    if (entry == nullptr) return false;
    gid = entry->gr_gid;
    return true;
}

// Each worker makes its temporary files in a folder of its own, so that the
// supervisor can remove what a worker leaves behind when it ends by a signal
// it could not see (SIGKILL).  The folders are in one that the supervisor
// makes with a fresh name (mkdtemp) below the temporary directory, which
// only it may write to: no other user can put a folder of a worker's name
// there, and a worker cannot swap its own for a link.
std::string g_workers_dir;  // the supervisor's folder
EchoSettings *g_echo = nullptr;
std::string g_worker_dir;  // in a worker: its folder

std::string worker_dir(long pid)
{
    return g_workers_dir + "/" + std::to_string(pid);
}

// Only the library's files ("tolva" and six characters) are removed, and a
// link is removed itself, never what it points at.
void remove_worker_dir(const std::string &dir)
{
    int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    DIR *files = fd >= 0 ? fdopendir(fd) : nullptr;
    if (files == nullptr) {
        if (fd >= 0) close(fd);
        return;
    }
    while (const dirent *entry = readdir(files))
        if (strncmp(entry->d_name, "tolva", 5) == 0) unlinkat(dirfd(files), entry->d_name, 0);
    closedir(files);
    rmdir(dir.c_str());
}

void worker_ended(void *, long pid)
{
    remove_worker_dir(worker_dir(pid));
}

// The supervisor's folder, below the temporary directory given or the
// system's; false after a line on stderr.
bool make_workers_dir(const char *temp_dir)
{
    const char *tmpdir = getenv("TMPDIR");
    std::string base = temp_dir != nullptr                                                       ? temp_dir
                       : tmpdir != nullptr && *tmpdir == '/' && access(tmpdir, W_OK | X_OK) == 0 ? tmpdir
                                                                                                 : "/tmp";
    std::string pattern = base + "/tolva-fastcgi-XXXXXX";
    if (mkdtemp(&pattern[0]) == nullptr) {
        fail(kCommand, "cannot make a folder in '%s' for the workers' files: %s", base.c_str(), strerror(errno));
        return false;
    }
    g_workers_dir = pattern;
    // Workers of another user reach their own folders in it, and no more.
    if (g_worker.drop && chmod(pattern.c_str(), 0711) != 0) {
        fail(kCommand, "cannot open '%s' to the workers: %s", pattern.c_str(), strerror(errno));
        rmdir(pattern.c_str());
        return false;
    }
    return true;
}

// In each worker, before it serves: the privileges go, for good, and the
// worker refuses to go on as root unless allowed.
int start_worker(void *)
{
    // Made while the worker is still who the supervisor is, for the
    // worker's user.
    g_worker_dir = worker_dir(static_cast<long>(getpid()));
    remove_worker_dir(g_worker_dir);  // left by a worker of the same pid
    if (mkdir(g_worker_dir.c_str(), 0700) != 0 ||
        (g_worker.drop && chown(g_worker_dir.c_str(), g_worker.uid, g_worker.gid) != 0)) {
        say("cannot make the worker's folder '" + g_worker_dir + "': " + strerror(errno));
        return 1;
    }
    g_echo->temp_dir = g_worker_dir.c_str();
    if (g_worker.drop) {
        if (geteuid() == 0 && initgroups(g_worker.name.c_str(), g_worker.gid) != 0) {
            say(std::string("cannot set the groups of '") + g_worker.name + "': " + strerror(errno));
            return 1;
        }
        if (setgid(g_worker.gid) != 0 || setuid(g_worker.uid) != 0) {
            say(std::string("cannot become '") + g_worker.name + "': " + strerror(errno));
            return 1;
        }
        if (g_worker.uid != 0 && setuid(0) == 0) {
            say("the privileges could not be dropped for good");
            return 1;
        }
    }
    if (geteuid() == 0 && !g_worker.allow_root) {
        say("refusing to serve as root");
        return 1;
    }
    // The stop signals answer the request in hand first; the others that end
    // a worker take its temporary files along.
    remove_uploads_on(g_current, {SIGALRM, SIGUSR2, SIGVTALRM, SIGPROF, SIGXCPU});
    return 0;
}

/* ---------------------------------------------------------------------------
 * The command line
 * ------------------------------------------------------------------------- */

// Reads the options: -1 to go on, else the exit status.
int read_command_line(int argc, char **argv, fastcgi_settings &settings)
{
    std::vector<command_option> options = {
        {"socket", true, 0},          {"listen", true, 0},       {"socket-mode", true, 0},
        {"socket-owner", true, 0},    {"socket-group", true, 0}, {"timeout", true, 0},
        {"request-timeout", true, 0}, {"backlog", true, 0},      {"children", true, 0},
        {"max-requests", true, 0},    {"user", true, 0},         {"group", true, 0},
        {"allow-root", false, 0},     {"pid-file", true, 0},     {"error-log", true, 0},
        {"help", false, 'h'},         {nullptr, false, 0},
    };
    add_request_options(options);
    constexpr option_rules kRules{option_style::getopt, false};
    auto handle = [&settings](const char *name, const char *value) -> int {
        int taken = read_request_option(kCommand, name, value, settings.echo.echo);
        if (taken != 0) return taken == 1 ? -1 : taken;
        auto whole = [name, value](long low, long high, long &into, const char *what) {
            if (parse_whole_number(value, low, high, into)) return -1;
            return fail(kCommand, "--%s wants %s, not '%s'", name, what, value);
        };
        if (strcmp(name, "socket") == 0) settings.socket_path = value;
        if (strcmp(name, "listen") == 0) settings.listen_address = value;
        if (strcmp(name, "socket-owner") == 0) settings.socket_owner = value;
        if (strcmp(name, "socket-group") == 0) settings.socket_group = value;
        if (strcmp(name, "user") == 0) settings.user = value;
        if (strcmp(name, "group") == 0) settings.group = value;
        if (strcmp(name, "allow-root") == 0) settings.allow_root = true;
        if (strcmp(name, "pid-file") == 0) settings.pid_file = value;
        if (strcmp(name, "error-log") == 0) settings.error_log = value;
        if (strcmp(name, "socket-mode") == 0) {
            char *end = nullptr;
            errno = 0;
            long mode = strtol(value, &end, 8);
            if (errno != 0 || end == value || *end != '\0' || mode < 0 || mode > 0777)
                return fail(kCommand, "--socket-mode wants an octal mode such as 0660, not '%s'", value);
            settings.socket_mode = mode;
        }
        if (strcmp(name, "timeout") == 0)
            return whole(1, INT_MAX / 1000, settings.timeout, "a whole number of seconds from 1");
        if (strcmp(name, "request-timeout") == 0)
            return whole(0, INT_MAX / 1000, settings.request_timeout, "a whole number of seconds (0: none)");
        if (strcmp(name, "backlog") == 0) return whole(1, INT_MAX, settings.backlog, "a whole number from 1");
        if (strcmp(name, "children") == 0) return whole(1, 1024, settings.children, "a whole number from 1 to 1024");
        if (strcmp(name, "max-requests") == 0)
            return whole(0, LONG_MAX, settings.max_requests, "a whole number (0: no limit)");
        if (strcmp(name, "help") == 0) {
            fputs(fastcgi_help(), stdout);
            return kExitOk;
        }
        return -1;
    };
    std::vector<char *> operands;
    int rc = scan_options(kCommand, argc, argv, options.data(), kRules, handle, operands);
    if (rc >= 0) return rc;
    if (!operands.empty()) return fail(kCommand, "no operands are taken, got '%s'", operands[0]);
    if (settings.socket_path != nullptr && settings.listen_address != nullptr)
        return fail(kCommand, "give one of --socket PATH and --listen ADDR:PORT, not both");
    if (settings.socket_path == nullptr && (settings.socket_owner != nullptr || settings.socket_group != nullptr))
        return fail(kCommand, "--socket-owner and --socket-group go with --socket PATH");
    return check_temp_dir(kCommand, settings.echo.echo.temp_dir);
}

/* ---------------------------------------------------------------------------
 * The socket
 * ------------------------------------------------------------------------- */

bool is_listening_socket(int fd)
{
    int listening = 0;
    socklen_t size = sizeof listening;
    return getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &size) == 0 && listening != 0;
}

// The socket a process manager handed over: systemd's (LISTEN_PID and
// LISTEN_FDS, the socket at descriptor 3) or spawn-fcgi's (standard input).
// -1 with a message when there is none.
int inherited_socket(std::string &where, std::string &error)
{
    const char *pid_text = getenv("LISTEN_PID");
    const char *fds_text = getenv("LISTEN_FDS");
    long pid = 0, fds = 0;
    if (pid_text != nullptr && fds_text != nullptr && parse_whole_number(pid_text, 1, INT_MAX, pid) &&
        pid == getpid()) {
        // Not for the programs this one starts.
        unsetenv("LISTEN_PID");
        unsetenv("LISTEN_FDS");
        unsetenv("LISTEN_FDNAMES");
        if (!parse_whole_number(fds_text, 1, 1, fds)) {
            error = std::string("systemd handed over LISTEN_FDS=") + fds_text + "; one socket is taken";
            return -1;
        }
        if (!is_listening_socket(kListenFdsStart)) {
            error = "descriptor 3 from systemd is no listening socket";
            return -1;
        }
        fcntl(kListenFdsStart, F_SETFD, FD_CLOEXEC);
        where = "the socket from systemd";
        return kListenFdsStart;
    }
    if (is_listening_socket(STDIN_FILENO)) {
        where = "the socket on standard input";
        return STDIN_FILENO;
    }
    error =
        "give one of --socket PATH and --listen ADDR:PORT, or start it with a listening socket on standard input "
        "(spawn-fcgi) or from systemd (socket activation)";
    return -1;
}

// A unix socket made with its mode from the start (the umask is set around
// the bind, so that it is never more open than asked), then its owner and
// group.
int make_unix_socket(const fastcgi_settings &settings, uid_t owner, gid_t group, std::string &error)
{
    mode_t old = umask(static_cast<mode_t>(~settings.socket_mode & 0777));
    const char *why = nullptr;
    int fd = tolva_fastcgi_listen_unix(settings.socket_path, static_cast<int>(settings.backlog), &why);
    umask(old);
    if (fd < 0) {
        error = why;
        return -1;
    }
    if (chmod(settings.socket_path, static_cast<mode_t>(settings.socket_mode)) != 0 ||
        ((owner != static_cast<uid_t>(-1) || group != static_cast<gid_t>(-1)) &&
         chown(settings.socket_path, owner, group) != 0)) {
        error = std::string("cannot give the socket its mode, owner or group: ") + strerror(errno);
        close(fd);
        unlink(settings.socket_path);
        return -1;
    }
    return fd;
}

}  // namespace

const char *fastcgi_help()
{
    static const std::string help =
        std::string(
            "usage: tolva fastcgi [--socket PATH | --listen ADDR:PORT] [--children N] [--user USER]\n"
            "                     [--post-max N] [--temp-dir DIR] [--timeout SECONDS] [--max-... N] ...\n"
            "\n"
            "Serves FastCGI requests from a front server (nginx: fastcgi_pass) and\n"
            "answers each with the JSON document of 'tolva parse' for it\n"
            "(Content-Type: application/json): status 200 when the parse succeeded,\n"
            "else the parse's status (413 over --post-max, 408 when the client stops\n"
            "sending, ...), whose reason the document's \"status\" field gives.  Each\n"
            "response names the worker's process in a \"Tolva-Worker\" header.\n"
            "\n"
            "A supervisor runs the workers: it accepts each connection, hands it to an\n"
            "idle worker, and starts a new worker for any that ends.  Signals to it:\n"
            "TERM, INT or QUIT stop after the requests in hand; HUP restarts the\n"
            "workers one at a time without dropping a request; USR1 reopens the\n"
            "--error-log file.\n"
            "\n"
            "The socket (one of):\n"
            "  --socket PATH       a unix socket (a stale one is replaced), removed at the stop\n"
            "  --listen ADDR:PORT  TCP: 127.0.0.1:9000, [::1]:9000, :9000\n"
            "  (neither)           the socket handed over by systemd (LISTEN_FDS) or on\n"
            "                      standard input (spawn-fcgi)\n"
            "  --socket-mode MODE  the unix socket's mode (0660)\n"
            "  --socket-owner USER, --socket-group GROUP\n"
            "                      its owner (default: --user) and group, so that the\n"
            "                      front server's user may connect (nginx: www-data)\n"
            "  --backlog N         connections that may wait to be accepted (128)\n"
            "\n"
            "The workers:\n"
            "  --children N        workers at once (1)\n"
            "  --max-requests N    requests a worker answers before it is replaced (0: no limit)\n"
            "  --user USER         the workers' user, once the socket is made (as root);\n"
            "  --group GROUP       its group (default: USER's)\n"
            "  --allow-root        serve as root; refused otherwise\n"
            "  --pid-file PATH     the supervisor's process id, removed at the stop\n"
            "  --error-log FILE    lines with a time, the process and the request's target\n"
            "                      (default: standard error)\n"
            "\n"
            "The requests:\n"
            "  --timeout SECONDS   each wait for the front server, and the most a request's\n"
            "                      params may take (300); a peer that says nothing is\n"
            "                      closed after it and never takes a worker\n"
            "  --request-timeout SECONDS\n"
            "                      the most a whole request may take from its arrival\n"
            "                      (0: no limit); a body not in by then gets 408\n"
            "  --post-max N        largest body to read, in bytes (default 67108864,\n"
            "                      64 MiB); 0 or below: no limit\n"
            "  --temp-dir DIR      make the uploads' temporary files in DIR\n") +
        limit_options_help(true) +
        "\n"
        "Exit status: 0 after a stop, 1 when accepting fails or a worker cannot\n"
        "start, 2 for a usage error or a socket that cannot be opened.\n";
    return help.c_str();
}

int cmd_fastcgi(int argc, char **argv)
{
    fastcgi_settings settings;
    int rc = read_command_line(argc, argv, settings);
    if (rc >= 0) return rc;

    // Who the workers are, and who owns the socket.
    uid_t socket_owner = static_cast<uid_t>(-1);
    gid_t socket_group = static_cast<gid_t>(-1);
    if (settings.user != nullptr) {
        if (!find_user(settings.user, g_worker.uid, g_worker.gid, g_worker.name))
            return fail(kCommand, "--user: no user '%s'", settings.user);
        if (geteuid() != 0 && g_worker.uid != geteuid())
            return fail(kCommand, "--user '%s' needs the command to start as root", settings.user);
        g_worker.drop = true;
        socket_owner = g_worker.uid;
    }
    if (settings.group != nullptr) {
        if (!find_group(settings.group, g_worker.gid)) return fail(kCommand, "--group: no group '%s'", settings.group);
        if (!g_worker.drop) {
            g_worker.drop = true;
            g_worker.uid = geteuid();
            const passwd *self = getpwuid(g_worker.uid);
            g_worker.name = self != nullptr ? self->pw_name : "";
        }
    }
    std::string ignored;
    if (settings.socket_owner != nullptr && !find_user(settings.socket_owner, socket_owner, socket_group, ignored))
        return fail(kCommand, "--socket-owner: no user '%s'", settings.socket_owner);
    if (settings.socket_owner != nullptr) socket_group = static_cast<gid_t>(-1);
    if (settings.socket_group != nullptr && !find_group(settings.socket_group, socket_group))
        return fail(kCommand, "--socket-group: no group '%s'", settings.socket_group);
    g_worker.allow_root = settings.allow_root;
    const bool serves_as_root = g_worker.drop ? g_worker.uid == 0 : geteuid() == 0;
    if (serves_as_root && !settings.allow_root)
        return fail(kCommand, "refusing to serve as root: give --user USER (or --allow-root)");

    if (settings.error_log != nullptr) {
        g_log.path = settings.error_log;
        g_log.fp = fopen(settings.error_log, "ae");
        if (g_log.fp == nullptr) {
            g_log.fp = stderr;
            return fail(kCommand, "cannot open the error log '%s': %s", settings.error_log, strerror(errno));
        }
        // The workers reopen it on SIGUSR1 under their own user.
        if (g_worker.drop && geteuid() == 0 && fchown(fileno(g_log.fp), g_worker.uid, g_worker.gid) != 0)
            return fail(kCommand, "cannot give the error log to '%s': %s", g_worker.name.c_str(), strerror(errno));
    }

    std::string where, error;
    int fd = -1;
    if (settings.socket_path != nullptr) {
        where = std::string("unix:") + settings.socket_path;
        fd = make_unix_socket(settings, socket_owner, socket_group, error);
    } else if (settings.listen_address != nullptr) {
        where = settings.listen_address;
        const char *why = nullptr;
        fd = tolva_fastcgi_listen_tcp(settings.listen_address, static_cast<int>(settings.backlog), &why);
        if (fd < 0) error = why;
    } else {
        fd = inherited_socket(where, error);
        if (fd < 0) return fail(kCommand, "%s", error.c_str());
    }
    if (fd < 0) return fail(kCommand, "cannot listen on '%s': %s", where.c_str(), error.c_str());
    struct stat socket_file {
    };
    if (settings.socket_path != nullptr) stat(settings.socket_path, &socket_file);

    if (settings.pid_file != nullptr) {
        FILE *pid = fopen(settings.pid_file, "we");
        if (pid == nullptr || fprintf(pid, "%ld\n", static_cast<long>(getpid())) < 0 || fclose(pid) != 0) {
            close(fd);
            if (settings.socket_path != nullptr) unlink(settings.socket_path);
            return fail(kCommand, "cannot write the pid file '%s': %s", settings.pid_file, strerror(errno));
        }
    }
    say(std::string("tolva fastcgi ") + TOLVA_VERSION + " starts on " + where + ": " +
        std::to_string(settings.children) + (settings.children == 1 ? " worker" : " workers") +
        (g_worker.drop ? " as " + g_worker.name : std::string()));

    settings.echo.worker_header = true;
    settings.echo.log = write_log;
    settings.echo.log_data = &g_log;
    settings.echo.echo.current = &g_current;
    tolva_fastcgi_settings fastcgi{};
    fastcgi.timeout_seconds = static_cast<int>(settings.timeout);
    fastcgi.log = write_log;
    fastcgi.log_data = &g_log;
    fastcgi.request_timeout_seconds = static_cast<int>(settings.request_timeout);
    // A socket handed over belongs to whoever made it: systemd keeps it for
    // the next start.
    const bool own_socket = settings.socket_path != nullptr || settings.listen_address != nullptr;
    tolva_fastcgi_workers workers{static_cast<int>(settings.children),
                                  settings.max_requests,
                                  start_worker,
                                  reopen_log,
                                  worker_ended,
                                  nullptr,
                                  own_socket ? 1 : 0};
    g_echo = &settings.echo.echo;
    rc = make_workers_dir(settings.echo.echo.temp_dir)
             ? tolva_fastcgi_run_workers(fd, logged_echo, &settings.echo, &fastcgi, &workers)
             : kExitUsage;
    close(fd);
    if (!g_workers_dir.empty()) rmdir(g_workers_dir.c_str());
    // The socket goes with the supervisor, unless another has taken its place.
    struct stat now {
    };
    if (settings.socket_path != nullptr && stat(settings.socket_path, &now) == 0 && now.st_ino == socket_file.st_ino &&
        now.st_dev == socket_file.st_dev)
        unlink(settings.socket_path);
    if (settings.pid_file != nullptr) unlink(settings.pid_file);
    say(rc == 0 ? "tolva fastcgi stops" : "tolva fastcgi stops after a failure");
    if (rc == kExitUsage) return kExitUsage;
    return rc == 0 ? kExitOk : kExitFailed;
}
