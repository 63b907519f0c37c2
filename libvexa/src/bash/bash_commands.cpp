/*
 * bash_commands.cpp: the table of known commands and the test that decides
 * whether a finished word names one.
 *
 * The table holds 285 program and builtin names sorted by bytes (memcmp
 * order, shorter first on a tie); lookups are exact and case-sensitive.
 */
#include <fnmatch.h>
#include <string.h>

#include "bash.h"
#include "vexa_rbtree.h"

namespace {

struct command_name {
    const char *name;
    size_t len;
};

constexpr command_name commands[BASH_CMD_COUNT] = {
    {".", 1}, {"7z", 2}, {"7za", 3}, {"7zr", 3}, {"adduser", 7}, {"alias", 5},
    {"apt-get", 7}, {"arch", 4}, {"arp", 3}, {"bash", 4}, {"batch", 5}, {"breaksw", 7},
    {"bsdcat", 6}, {"bsdiff", 6}, {"bsdtar", 6}, {"builtin", 7}, {"bzcat", 5},
    {"bzdiff", 6}, {"bzegrep", 7}, {"bzfgrep", 7}, {"bzgrep", 6}, {"bzip2", 5},
    {"bzless", 6}, {"bzmore", 6}, {"cat", 3}, {"cc", 2}, {"chattr", 6}, {"chdir", 5},
    {"chflags", 7}, {"chmod", 5}, {"command", 7}, {"compress", 8}, {"cp", 2},
    {"crontab", 7}, {"csh", 3}, {"curl", 4}, {"dash", 4}, {"dhclient", 8}, {"diff", 4},
    {"dmesg", 5}, {"doas", 4}, {"dpkg", 4}, {"du", 2}, {"echo", 4}, {"egrep", 5},
    {"endsw", 5}, {"env", 3}, {"env-update", 10}, {"eval", 4}, {"exe", 3}, {"exec", 4},
    {"exit", 4}, {"expand", 6}, {"export", 6}, {"expr", 4}, {"fc", 2}, {"fetch", 5},
    {"fgrep", 5}, {"file", 4}, {"filetest", 8}, {"find", 4}, {"foreach", 7}, {"ftp", 3},
    {"ftpstats", 8}, {"ftpwho", 6}, {"gcc", 3}, {"gdb", 3}, {"git", 3}, {"grep", 4},
    {"gunzip", 6}, {"gzcat", 5}, {"gzip", 4}, {"head", 4}, {"history", 7}, {"hostid", 6},
    {"hostname", 8}, {"htdigest", 8}, {"htpasswd", 8}, {"hup", 3}, {"id", 2},
    {"ifconfig", 8}, {"ip6tables", 9}, {"ipconfig", 8}, {"iptables", 8}, {"irb", 3},
    {"irb1", 4}, {"irb18", 5}, {"irb19", 5}, {"irb20", 5}, {"irb21", 5}, {"irb22", 5},
    {"java", 4}, {"jexec", 5}, {"jobs", 4}, {"kill", 4}, {"killall", 7}, {"lastcomm", 8},
    {"lastlog", 7}, {"lastlogin", 9}, {"less", 4}, {"lessecho", 8}, {"lessfile", 8},
    {"lesspipe", 8}, {"lftp", 4}, {"lftpget", 7}, {"local", 5}, {"locate", 6},
    {"logname", 7}, {"lp", 2}, {"ls", 2}, {"ls-F", 4}, {"lsb_release", 11}, {"lscpu", 5},
    {"lsmod", 5}, {"lsof", 4}, {"lspci", 5}, {"lsusb", 5}, {"lwp-download", 12},
    {"lwp-dump", 8}, {"lwp-mirror", 10}, {"lwp-request", 11}, {"lynx", 4}, {"lzcat", 5},
    {"lzcmp", 5}, {"lzdiff", 6}, {"lzegrep", 7}, {"lzfgrep", 7}, {"lzgrep", 6},
    {"lzless", 6}, {"lzma", 4}, {"lzmore", 6}, {"mailq", 5}, {"mkdir", 5}, {"mlocate", 7},
    {"more", 4}, {"mount", 5}, {"mv", 2}, {"mysql", 5}, {"mysqladmin", 10},
    {"mysqldump", 9}, {"mysqldumpslow", 13}, {"mysqlhotcopy", 12}, {"mysqlshow", 9},
    {"nano", 4}, {"nc", 2}, {"nc.openbsd", 10}, {"nc.traditional", 14}, {"ncat", 4},
    {"net", 3}, {"netcat", 6}, {"netkit-ftp", 10}, {"netstat", 7}, {"nice", 4},
    {"nmap", 4}, {"nohup", 5}, {"nping", 5}, {"nslookup", 8}, {"nstat", 5}, {"onintr", 6},
    {"openssl", 7}, {"passwd", 6}, {"perl", 4}, {"perl5", 5}, {"perlsh", 6}, {"perms", 5},
    {"pftp", 4}, {"pgrep", 5}, {"php", 3}, {"php5", 4}, {"php7", 4}, {"ping", 4},
    {"pkexec", 6}, {"pkg", 3}, {"pkg_info", 8}, {"pkginfo", 7}, {"pkill", 5}, {"popd", 4},
    {"printenv", 8}, {"ps", 2}, {"ptar", 4}, {"ptardiff", 8}, {"ptargrep", 8},
    {"pushd", 5}, {"python", 6}, {"python2", 7}, {"python3", 7}, {"python3m", 8},
    {"rar", 3}, {"rcp", 3}, {"realpath", 8}, {"rename", 6}, {"repeat", 6}, {"replace", 7},
    {"rm", 2}, {"rmdir", 5}, {"rmuser", 6}, {"rnano", 5}, {"route", 5}, {"rpm", 3},
    {"rsync", 5}, {"ruby", 4}, {"ruby1", 5}, {"ruby18", 6}, {"ruby19", 6}, {"ruby20", 6},
    {"ruby21", 6}, {"ruby22", 6}, {"sched", 5}, {"scp", 3}, {"sdiff", 5}, {"sed", 3},
    {"sendmail", 8}, {"set", 3}, {"setenv", 6}, {"setsid", 6}, {"sftp", 4}, {"sg", 2},
    {"sh", 2}, {"sh.distrib", 10}, {"shutdown", 8}, {"sleep", 5}, {"socat", 5},
    {"sort", 4}, {"source", 6}, {"ssh", 3}, {"strings", 7}, {"su", 2}, {"sudo", 4},
    {"svn", 3}, {"sysctl", 6}, {"tail", 4}, {"tailf", 5}, {"tar", 3}, {"tcping", 6},
    {"tcptraceroute", 13}, {"tcsh", 4}, {"tee", 3}, {"telnet", 6}, {"time", 4},
    {"timeout", 7}, {"top", 3}, {"touch", 5}, {"traceroute", 10}, {"traceroute6", 11},
    {"uname", 5}, {"uncompress", 10}, {"unlzma", 6}, {"unrar", 5}, {"unset", 5},
    {"unxz", 4}, {"unzip", 5}, {"useradd", 7}, {"userdel", 7}, {"usermod", 7}, {"vigr", 4},
    {"vim", 3}, {"vipw", 4}, {"w3m", 3}, {"wget", 4}, {"who", 3}, {"whoami", 6},
    {"xargs", 5}, {"xterm", 5}, {"xz", 2}, {"xzcat", 5}, {"xzcmp", 5}, {"xzdec", 5},
    {"xzdiff", 6}, {"xzegrep", 7}, {"xzfgrep", 7}, {"xzgrep", 6}, {"xzless", 6},
    {"xzmore", 6}, {"yum", 3}, {"zcat", 4}, {"zcmp", 4}, {"zdiff", 5}, {"zegrep", 6},
    {"zfgrep", 6}, {"zgrep", 5}, {"zip", 3}, {"zless", 5}, {"zmore", 5}, {"zrun", 4},
    {"zsh", 3},
};

static_assert(sizeof(commands) / sizeof(commands[0]) == BASH_CMD_COUNT);

/* Names shorter than this are all the table holds (bit n of a lengths
 * mask: some name has n bytes). */
constexpr size_t kNameLenLimit = 16;

/* The names by first byte: the lengths they have (a word whose first byte
 * and length no name shares is answered without searching) and the range of
 * the sorted table they fill. */
struct name_index {
    uint16_t lengths[256];
    uint16_t from[256], to[256];  /* [from, to) */
    constexpr name_index() : lengths{}, from{}, to{}
    {
        for (int i = 0; i < BASH_CMD_COUNT; i++) {
            const unsigned char c = static_cast<unsigned char>(commands[i].name[0]);
            if (!lengths[c])
                from[c] = static_cast<uint16_t>(i);
            lengths[c] |= static_cast<uint16_t>(1u << commands[i].len);
            to[c] = static_cast<uint16_t>(i + 1);
        }
    }
};

constexpr bool names_fit()
{
    for (const command_name &c : commands)
        if (c.len == 0 || c.len >= kNameLenLimit)
            return false;
    return true;
}
static_assert(names_fit());

constexpr name_index by_first;

/* A NUL-terminated copy of bytes that fit (words are at most BASH_BUF_MAX). */
struct text_copy {
    char bytes[BASH_BUF_MAX + 1];
    size_t len;

    text_copy(const unsigned char *p, size_t n) : len(n)
    {
        if (n)
            memcpy(bytes, p, n);
        bytes[n] = '\0';
    }
};

/*
 * Brace alternatives: while the word holds a `{` with a later `}` and a comma
 * between the first `{` and the last `}`, the text from that `{` to that `}`
 * is replaced by the first alternative.  Every round removes at least the
 * braces, so the loop ends.
 */
void first_alternatives(text_copy &w)
{
    for (;;) {
        char *open = static_cast<char *>(memchr(w.bytes, '{', w.len));
        if (!open)
            return;
        char *close = nullptr;
        for (char *p = w.bytes + w.len; p > open + 1; p--) {
            if (p[-1] == '}') {
                close = p - 1;
                break;
            }
        }
        if (!close)
            return;
        char *comma = static_cast<char *>(memchr(open + 1, ',', static_cast<size_t>(close - open - 1)));
        if (!comma)
            return;
        size_t alt = static_cast<size_t>(comma - open - 1);
        size_t tail = static_cast<size_t>(w.bytes + w.len - (close + 1));
        memmove(open, open + 1, alt);
        memmove(open + alt, close + 1, tail);
        w.len = static_cast<size_t>(open - w.bytes) + alt + tail;
        w.bytes[w.len] = '\0';
    }
}

/* A directory that holds programs: bin, sbin or proc, or a glob of one. */
bool program_dir(const char *dir, size_t len)
{
    static const char *const dirs[] = {"bin", "sbin", "proc"};
    char pattern[BASH_BUF_MAX + 1];
    memcpy(pattern, dir, len);
    pattern[len] = '\0';
    for (const char *d : dirs) {
        if ((strlen(d) == len && memcmp(d, dir, len) == 0) || fnmatch(pattern, d, 0) == 0)
            return true;
    }
    return false;
}

bool glob_matches_command(const char *pattern)
{
    for (const command_name &c : commands) {
        if (c.len == 1 && c.name[0] == '.')
            continue;
        if (fnmatch(pattern, c.name, 0) == 0)
            return true;
    }
    return false;
}

} // namespace

int bash_cmd_lookup(const char *name, size_t len)
{
    if (len == 0 || len >= kNameLenLimit)
        return -1;
    const unsigned char first = static_cast<unsigned char>(name[0]);
    if (!(by_first.lengths[first] & (1u << len)))
        return -1;
    /* The names of one first byte are sorted by their remaining bytes. */
    int lo = by_first.from[first], hi = by_first.to[first] - 1;
    while (lo <= hi) {
        int mid = lo + (hi - lo) / 2;
        int c = vexa_text_cmp(name + 1, len - 1, commands[mid].name + 1, commands[mid].len - 1);
        if (c == 0)
            return mid;
        if (c < 0)
            hi = mid - 1;
        else
            lo = mid + 1;
    }
    return -1;
}

const char *bash_cmd_name(int index)
{
    return index >= 0 && index < BASH_CMD_COUNT ? commands[index].name : nullptr;
}

bool bash_word_is_command(const unsigned char *word, size_t len)
{
    if (len > BASH_BUF_MAX)
        return false;
    /* Without braces and slashes the word is its own name (as below, with
     * nothing to rewrite and no directory to pass). */
    if (!memchr(word, '{', len) && !memchr(word, '/', len)) {
        const char *name = reinterpret_cast<const char *>(word);
        return bash_cmd_lookup(name, len) >= 0 ||
               (len >= 3 && name[0] == '$' && bash_cmd_lookup(name + 1, len - 1) >= 0);
    }
    text_copy w(word, len);
    first_alternatives(w);

    char *last_slash = static_cast<char *>(memrchr(w.bytes, '/', w.len));
    if (!last_slash) {
        if (bash_cmd_lookup(w.bytes, w.len) >= 0)
            return true;
    } else {
        /* Directory names enclosed in slashes, from the last one back; a
         * name before the first slash is never examined. */
        bool found = false;
        char *end = last_slash;
        while (!found && end > w.bytes) {
            char *start = static_cast<char *>(memrchr(w.bytes, '/', static_cast<size_t>(end - w.bytes)));
            if (!start)
                break;
            found = program_dir(start + 1, static_cast<size_t>(end - start - 1));
            end = start;
        }
        if (found) {
            const char *cand = last_slash + 1;
            size_t cand_len = static_cast<size_t>(w.bytes + w.len - cand);
            if (bash_cmd_lookup(cand, cand_len) >= 0)
                return true;
            if (w.bytes[0] == '/' && glob_matches_command(cand))
                return true;
        }
    }
    return w.len >= 3 && w.bytes[0] == '$' && bash_cmd_lookup(w.bytes + 1, w.len - 1) >= 0;
}
