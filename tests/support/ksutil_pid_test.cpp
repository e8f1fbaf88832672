/* Tests of process-id files and of listing daemons through process-id directories. */
#include "support/ksutil_pid.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tests/support/test_files.h"

namespace {

/* A private directory holding process-id files. */
struct TempDir : test_files::TempDir {
    // The name is built here on its own, from the prefix and the decimal id, so a file found under
    // it shows that the writer under test names its files the same way.
    std::string pidfile(long pid) const { return file(".pid_quellor_" + std::to_string(pid)); }
    std::vector<std::string> names() const
    {
        std::vector<std::string> v;
        DIR *d = opendir(path().c_str());
        while (struct dirent *e = readdir(d)) {
            if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0)
                v.emplace_back(e->d_name);
        }
        closedir(d);
        // readdir returns entries in no set order; sorting lets a test compare the whole directory
        // with one expected list.
        std::sort(v.begin(), v.end());
        return v;
    }
    // access follows symbolic links, so a link whose target is gone counts as absent here.
    bool exists(const std::string &name) const { return access(file(name).c_str(), F_OK) == 0; }
};

/* A child process that waits until it is killed. */
struct Sleeper {
    pid_t pid;
    Sleeper()
    {
        // In the parent this is the child's id, which the destructor signals and reaps. The child
        // sees 0 and stays in the loop below.
        pid = fork();
        if (pid == 0) {
            // pause returns once a signal has been handled, hence the loop. The child must not
            // leave this constructor, or it would go on to run the test's own code a second time.
            for (;;)
                pause();
        }
    }
    ~Sleeper()
    {
        // SIGKILL cannot be caught or ignored, so the wait that follows ends. The order matters:
        // the child does not exit by itself, and waiting first would block. The wait also keeps a
        // zombie from staying behind.
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
};

/* The id of a process that has ended and been reaped. */
pid_t dead_pid()
{
    // The wait is what makes the id a dead one: until it is reaped, an ended child is a zombie and
    // still counts as existing for kill(pid, 0). The child leaves by _exit so that it runs none of
    // the test program's exit handlers.
    pid_t pid = fork();
    if (pid == 0)
        _exit(0);
    waitpid(pid, nullptr, 0);
    return pid;
}

// Builds the text the writer is expected to produce, line by line in the same order, and doubles
// as input for hand-made files. A null iface leaves out the int line and an fg of 0 leaves out the
// fg line. For uid 1000 and "palisar" it gives "uid:1000", "uidblob:BLB1000003e8", "int:palisar"
// and the exe line.
std::string content(unsigned long uid, const char *iface, int fg = 0)
{
    char blob[16];
    // The mask keeps the number within 32 bits, so it takes exactly eight hex digits and fits the
    // array; unsigned long may be wider than that.
    snprintf(blob, sizeof blob, "%08lx", uid & 0xffffffffUL);
    std::string s = "uid:" + std::to_string(uid) + "\nuidblob:BLB1" + blob + "\n";
    if (iface != nullptr)
        s += std::string("int:") + iface + "\n";
    s += "exe:/usr/sbin/kspalisar\n";
    if (fg != 0)
        s += "fg:" + std::to_string(fg) + "\n";
    return s;
}

// Copies the texts, so the vector stays valid after the list is freed. A null list gives an empty
// vector.
std::vector<std::string> to_vector(const ksutil_strlist *l)
{
    std::vector<std::string> v;
    for (; l != nullptr; l = l->next)
        v.emplace_back(l->text);
    return v;
}

// Starts from a null head, which the first append replaces through the pointer. The vector passed
// in is often a temporary, so the list has to hold copies of the texts. The caller frees the list.
ksutil_strlist *make(const std::vector<std::string> &texts)
{
    ksutil_strlist *l = nullptr;
    for (const auto &t : texts)
        ksutil_strlist_append(&l, t.c_str());
    return l;
}

} // namespace

TEST(KsutilPidfile, WritesReadsAndReplaces)
{
    TempDir d;
    // With no umask bits in force, the mode found on the file is the one the writer chose. The
    // umask belongs to the whole process, so the old value is put back after the loop.
    mode_t old = umask(0);
    unsigned long uid = getuid();
    // Both directories are the same one, spelled without and with a trailing slash. The second
    // case therefore writes over the file of the first, which is how replacing gets tested.
    const struct {
        std::string dir;
        const char *exe;
        int fg;
    } cases[] = {
        {d.path(), "/usr/sbin/kspalisar", 0},
        {d.path() + "/", "/opt/other exe", 2},
    };
    for (const auto &c : cases) {
        ASSERT_EQ(ksutil_pidfile_write(c.dir.c_str(), 4242, c.exe, c.fg), 0) << c.dir;
        std::string want = content(uid, "palisar", c.fg);
        // content() has a fixed executable path, which is swapped for the one of the case. The int
        // line stays "palisar" even for "/opt/other exe", so the interface name is not expected to
        // follow the path.
        want.replace(want.find("/usr/sbin/kspalisar"), strlen("/usr/sbin/kspalisar"), c.exe);
        EXPECT_EQ(d.read(".pid_quellor_4242"), want);
        struct stat st;
        ASSERT_EQ(stat(d.pidfile(4242).c_str(), &st), 0);
        // The mask drops the file type and keeps the permission bits together with set-user-id,
        // set-group-id and sticky.
        EXPECT_EQ(st.st_mode & 07777, mode_t(0600));
        /* Replaced in place, no temporary file left behind. */
        EXPECT_EQ(d.names(), std::vector<std::string>{".pid_quellor_4242"});

        ksutil_pidrec rec;
        ASSERT_EQ(ksutil_pidfile_read(d.pidfile(4242).c_str(), &rec), 0);
        EXPECT_EQ(rec.pid, 4242);
        EXPECT_EQ(rec.uid, long(uid));
        // A file with an int line gives -1 here and the name in iface_name; the table in
        // ReadsNamesAndContent shows 255 for files without one.
        EXPECT_EQ(rec.iface, -1);
        EXPECT_STREQ(rec.iface_name, "palisar");
        EXPECT_EQ(rec.fg, c.fg);
    }
    umask(old);

    /* A line break in the executable's path would add lines of its own. */
    errno = 0;
    EXPECT_EQ(ksutil_pidfile_write(d.path().c_str(), 77, "/bin/x\nuid:0", 0), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_FALSE(d.exists(".pid_quellor_77"));
    EXPECT_EQ(ksutil_pidfile_write((d.path() + "/missing").c_str(), 77, "/bin/x", 0), -1);
    // Zero is refused as a process id; to kill() it would mean the caller's whole process group.
    EXPECT_EQ(ksutil_pidfile_write(d.path().c_str(), 0, "/bin/x", 0), -1);

    // The first removal deletes the file, so the second one finds nothing and has to report
    // ENOENT.
    EXPECT_EQ(ksutil_pidfile_remove(d.path().c_str(), 4242), 0);
    EXPECT_EQ(ksutil_pidfile_remove(d.path().c_str(), 4242), -1);
    EXPECT_EQ(errno, ENOENT);
}

TEST(KsutilPidfile, ReadsNamesAndContent)
{
    TempDir d;
    // A reader that took the line in pieces of 1023 characters would see "uid:0" as a line of its
    // own. The case for id 18 expects uid -1, so the tail of a long line must be dropped, while
    // the fg line after it still counts.
    std::string long_line = std::string(1023, 'a') + "uid:0\n";
    // The expected form of a 100-character interface name, cut to 63. The table keeps a pointer
    // into this string, so it must outlive the table and stay unchanged.
    std::string name63(63, 'n');
    const struct {
        // The id is what follows the first 13 characters of the name. Those are not compared, as
        // the row of X letters shows, but they must be there. The rest has to be one whole
        // positive number: "0x1F" reads as 31, while an empty rest, "12x" and "-5" are refused.
        std::string name, content;
        int rc;
        // Without a usable uid line the uid is -1. A well-formed uidblob wins over uid in either
        // order: "BLB100000063" is hex 63, so 99 replaces 5. A blob with another tag or with bad
        // digits leaves the 5 in place.
        long pid, uid;
        int iface;
        // Keys match in any letter case and with blanks around them; the value loses its outer
        // blanks but keeps its case, so "INT: Other " gives "Other".
        const char *iface_name;
        int fg;
    } cases[] = {
        {".pid_quellor_12", content(1000, "palisar"), 0, 12, 1000, -1, "palisar", 0},
        {".pid_quellor_0x1F", "uid:5\n", 0, 31, 5, 255, "", 0},
        {"XXXXXXXXXXXXX13", "", 0, 13, -1, 255, "", 0},
        {".pid_quellor_", "uid:5\n", -1, 0, 0, 0, "", 0},
        {"short", "uid:5\n", -1, 0, 0, 0, "", 0},
        {".pid_quellor_12x", "uid:5\n", -1, 0, 0, 0, "", 0},
        {".pid_quellor_-5", "uid:5\n", -1, 0, 0, 0, "", 0},
        {".pid_quellor_14", "  UID : 77 \nINT: Other \nfg: 1\nnoise\nx:y\n", 0, 14, 77, -1, "Other", 1},
        {".pid_quellor_15", "uidblob:BLB100000063\nuid:5\n", 0, 15, 99, 255, "", 0},
        {".pid_quellor_16", "uid:5\nuidblob:BLB1000000FF\n", 0, 16, 255, 255, "", 0},
        {".pid_quellor_17", "uid:5\nuidblob:XYZ100000063\nuidblob:BLB1zz\n", 0, 17, 5, 255, "", 0},
        {".pid_quellor_18", long_line + "fg:3\n", 0, 18, -1, 255, "", 3},
        {".pid_quellor_19", "int:" + std::string(100, 'n') + "\n", 0, 19, -1, -1,
         name63.c_str(), 0},
    };
    for (const auto &c : cases) {
        d.write(c.name, c.content);
        ksutil_pidrec rec;
        EXPECT_EQ(ksutil_pidfile_read(d.file(c.name).c_str(), &rec), c.rc) << c.name;
        // On a failure the record is not looked at; the zeros in those rows are fillers.
        if (c.rc == 0) {
            EXPECT_EQ(rec.pid, c.pid) << c.name;
            EXPECT_EQ(rec.uid, c.uid) << c.name;
            EXPECT_EQ(rec.iface, c.iface) << c.name;
            EXPECT_STREQ(rec.iface_name, c.iface_name) << c.name;
            EXPECT_EQ(rec.fg, c.fg) << c.name;
        }
    }
    ksutil_pidrec rec;
    EXPECT_EQ(ksutil_pidfile_read("", &rec), -1);
    // The file of the first case is still there, so the null record alone is the cause of this
    // failure. The next line names a file that was not written.
    EXPECT_EQ(ksutil_pidfile_read(d.file(".pid_quellor_12").c_str(), nullptr), -1);
    EXPECT_EQ(ksutil_pidfile_read(d.file(".pid_quellor_99").c_str(), &rec), -1);
}

TEST(KsutilPidfile, ReadsNoLinksFifosOrDirectories)
{
    TempDir d;
    // The link's target has valid content, so a refusal can be due to the link itself and not to
    // what it points to.
    d.write("real", content(1, "palisar"));
    ASSERT_EQ(symlink(d.file("real").c_str(), d.pidfile(21).c_str()), 0);
    // Nobody opens this fifo for writing. A plain blocking open for reading would wait for a
    // writer and hang the test.
    ASSERT_EQ(mkfifo(d.pidfile(22).c_str(), 0600), 0);
    ASSERT_EQ(mkdir(d.pidfile(23).c_str(), 0700), 0);
    for (long pid : {21, 22, 23}) {
        ksutil_pidrec rec;
        EXPECT_EQ(ksutil_pidfile_read(d.pidfile(pid).c_str(), &rec), -1) << pid;
    }
}

TEST(KsutilPidfile, NamesOfProcessIdFiles)
{
    // A directory part and the prefix, in any letter case, are stripped, and a bare number passes
    // too. Dropped are "7a" and "abc", which are no numbers, the empty rest, 0, and 99999999999,
    // which is too large for a process id.
    ksutil_strlist *in = make({"/x/.pid_quellor_12", "34", ".PID_QUELLOR_56", "/y/.pid_quellor_7a",
                               "abc", ".pid_quellor_", "/z/0", "/w/.pid_quellor_99999999999"});
    ksutil_strlist *out = ksutil_pidfile_names(in);
    EXPECT_EQ(to_vector(out), (std::vector<std::string>{"12", "34", "56"}));
    ksutil_strlist_free(&in);
    ksutil_strlist_free(&out);
}

TEST(KsutilPiddir, ListsRunningDaemonsAndRemovesStaleFiles)
{
    // The added directories are state shared by the whole process. Tests free it at both ends so
    // that directories from one test are not searched in the next.
    ksutil_piddir_free();
    TempDir extra, group;
    Sleeper mine, other_iface, other_user;
    pid_t dead = dead_pid();
    unsigned long uid = getuid();
    ASSERT_EQ(ksutil_pidfile_write(extra.path().c_str(), mine.pid, "/bin/a", 0), 0);
    ASSERT_EQ(ksutil_pidfile_write(extra.path().c_str(), dead, "/bin/a", 0), 0);
    ASSERT_EQ(ksutil_pidfile_write(extra.path().c_str(), getpid(), "/bin/a", 0), 0);
    // This daemon has the right user but the wrong interface; the next has the right interface,
    // spelled "Palisar", but another user, and a file name with the prefix in capitals.
    group.write(".pid_quellor_" + std::to_string(other_iface.pid), content(uid, "other"));
    group.write(".PID_QUELLOR_" + std::to_string(other_user.pid), content(uid + 1, "Palisar"));
    // Neither this name nor the next one stands for a process: one has a tail after the id, the
    // other an id out of range. Both must survive the listing, as the count of four files in this
    // directory checks.
    group.write(".pid_quellor_" + std::to_string(dead) + ".old", content(uid, "palisar"));
    group.write(".pid_quellor_99999999999", content(uid, "palisar"));
    // The null pointer ends the variable argument list. The directory extra is added here and also
    // passed to the listing below, yet its daemon must be found once.
    ASSERT_EQ(ksutil_piddir_add(group.path().c_str(), extra.path().c_str(), nullptr), 0);

    ksutil_strlist *found = nullptr;
    // The interface matches without regard to case. The 1 asks for daemons of the calling user,
    // which rules out other_user, and the test's own id is left out of the result even though its
    // file is valid and kept.
    EXPECT_EQ(ksutil_piddir_getprocesses(&found, "PALISAR", 1, extra.path().c_str()), 1);
    EXPECT_EQ(to_vector(found), std::vector<std::string>{std::to_string(mine.pid)});
    EXPECT_FALSE(extra.exists(".pid_quellor_" + std::to_string(dead))) << "stale file kept";
    EXPECT_TRUE(extra.exists(".pid_quellor_" + std::to_string(getpid())));
    EXPECT_TRUE(extra.exists(".pid_quellor_" + std::to_string(mine.pid)));
    EXPECT_EQ(group.names().size(), 4u);

    /* The result must be empty on entry, and the interface given. */
    EXPECT_EQ(ksutil_piddir_getprocesses(&found, "palisar", 1, nullptr), -1);
    ksutil_strlist_free(&found);
    EXPECT_EQ(ksutil_piddir_getprocesses(&found, nullptr, 1, nullptr), -1);

    // With 0 the choice is turned round: other_user is listed and the caller's own daemon is not.
    EXPECT_EQ(ksutil_piddir_getprocesses(&found, "palisar", 0, nullptr), 1);
    EXPECT_EQ(to_vector(found), std::vector<std::string>{std::to_string(other_user.pid)});
    ksutil_strlist_free(&found);
    ksutil_piddir_free();
}

TEST(KsutilPiddir, ListingRemovesTemporaryFilesOfKilledWriters)
{
    ksutil_piddir_free();
    TempDir dir;
    Sleeper alive;
    const std::string dead = std::to_string(dead_pid());
    const std::string live = std::to_string(alive.pid);
    const std::string self = std::to_string(getpid());
    // A name counts as temporary when the prefix, in any case, is followed by a number, a dot and
    // exactly six letters or digits. Such a file is removed only if its process is gone, so a
    // running writer does not lose its file before it is finished.
    const struct {
        std::string name;
        bool kept;
    } cases[] = {
        {".pid_quellor_" + dead + ".Ab3xYz", false},  /* its writer was killed */
        {".PID_QUELLOR_" + dead + ".000000", false},
        {".pid_quellor_" + live + ".Ab3xYz", true},   /* a write under way */
        {".pid_quellor_" + self + ".Ab3xYz", true},   /* this process's own write */
        {".pid_quellor_" + dead + ".Ab3xY", true},    /* not a temporary name */
        {".pid_quellor_" + dead + ".Ab3-Yz", true},
        {".pid_quellor_" + dead + "x.Ab3xYz", true},
        {"pid_quellor_" + dead + ".Ab3xYz", true},
    };
    for (const auto &c : cases)
        dir.write(c.name, "");
    ksutil_strlist *found = nullptr;
    // Temporary names are no process-id files, so even those of running processes add nothing to
    // the result.
    EXPECT_EQ(ksutil_piddir_getprocesses(&found, "palisar", 1, dir.path().c_str()), 0);
    ksutil_strlist_free(&found);
    for (const auto &c : cases)
        EXPECT_EQ(dir.exists(c.name), c.kept) << c.name;
    ksutil_piddir_free();
}

TEST(KsutilPiddir, RemovesForegroundDaemonsFromAList)
{
    ksutil_piddir_free();
    TempDir group;
    Sleeper fg, bg, fg_other, fg_any;
    pid_t dead = dead_pid();
    unsigned long uid = getuid();
    group.write(".pid_quellor_" + std::to_string(fg.pid), content(uid, "palisar", 1));
    group.write(".pid_quellor_" + std::to_string(bg.pid), content(uid, "palisar"));
    group.write(".pid_quellor_" + std::to_string(fg_other.pid), content(uid, "other", 1));
    // Without an int line the file names no interface, and its foreground daemon counts for the
    // one asked about.
    group.write(".pid_quellor_" + std::to_string(fg_any.pid), content(uid, nullptr, 1));
    group.write(".pid_quellor_" + std::to_string(dead), content(uid, "palisar", 1));
    ASSERT_EQ(ksutil_piddir_add(group.path().c_str(), nullptr), 0);

    std::vector<std::string> ids = {std::to_string(fg.pid), std::to_string(bg.pid),
                                    std::to_string(fg_other.pid), std::to_string(fg_any.pid),
                                    std::to_string(dead)};
    ksutil_strlist *list = make(ids);
    // Two entries go: fg and fg_any. The entry bg has no fg line and fg_other serves another
    // interface. The dead id stays in the list, since its stale file is deleted instead of being
    // believed.
    EXPECT_EQ(ksutil_piddir_remove_foreground("palisar", &list), 2);
    EXPECT_EQ(to_vector(list), (std::vector<std::string>{ids[1], ids[2], ids[4]}));
    EXPECT_FALSE(group.exists(".pid_quellor_" + ids[4]));
    ksutil_strlist_free(&list);
    EXPECT_EQ(ksutil_piddir_remove_foreground("palisar", nullptr), -1);
    ksutil_piddir_free();
}

TEST(KsutilPiddir, MergeAddsWhatIsMissing)
{
    ksutil_strlist *result = make({"1", "2"});
    ksutil_strlist *more = make({"2", "3", "1", "4"});
    // Entries already present are skipped and new ones go to the end in their order. The second
    // list is used up and its head set to null, so there is one list left to free.
    ksutil_piddir_merge(&result, &more);
    EXPECT_EQ(more, nullptr);
    EXPECT_EQ(to_vector(result), (std::vector<std::string>{"1", "2", "3", "4"}));
    ksutil_strlist_free(&result);
}

TEST(KsutilPiddir, DumpsShellAssignments)
{
    ksutil_piddir_free();
    TempDir d;
    std::string out = d.file("dump");
    auto dump = [&](const char *prefix, const char *temp) {
        ks_stream *s = ks_fopen(out.c_str(), "w");
        EXPECT_EQ(ksutil_piddir_dump(s, prefix, temp), 0);
        // The stream is closed before the file is read, so that all of the dump has reached the
        // file.
        ks_fclose(s);
        return d.read("dump");
    };
    EXPECT_EQ(dump("KS", nullptr), "KS_PIDDIR_GROUP_NAMES=''\n");

    ASSERT_EQ(ksutil_piddir_select("kspalisar", ""), 0);
    // The repeated directory is stored once, which gives a path count of 2. The quote in the other
    // path must come out as \x27, as a bare one would end the shell's quoted string.
    ASSERT_EQ(ksutil_piddir_add("/var/run/a", "/tmp/it's here", "/var/run/a", nullptr), 0);
    ASSERT_EQ(ksutil_piddir_add_conf("/etc/x.conf", nullptr), 0);
    EXPECT_EQ(dump("KS", "/tmp"),
              "KS_PIDDIR_GROUP_NAMES='palisar'\n"
              "KS_PALISAR_PATH_COUNT=2\n"
              "KS_PALISAR_PATH_0='/var/run/a'\n"
              "KS_PALISAR_PATH_1='/tmp/it\\x27s here'\n"
              "KS_PALISAR_CONF_COUNT=1\n"
              "KS_PALISAR_CONF_0='/etc/x.conf'\n"
              "KS_PIDDIR_TEMP='/tmp'\n");
    EXPECT_EQ(ksutil_piddir_dump(nullptr, "KS", nullptr), -1);
    ksutil_piddir_free();
    // Freeing has dropped the group selected above. An empty prefix still leaves the underscore
    // that joins it to the name.
    EXPECT_EQ(dump("", nullptr), "_PIDDIR_GROUP_NAMES=''\n");
}
