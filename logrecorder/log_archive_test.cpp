#include "logrecorder/log_archive.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "logdb/bv_log_db_day_test_util.h"
#include "logrecorder/log_db_fixture_test_util.h"
#include "logrecorder/log_jobs_test_util.h"
#include "logrecorder/log_recorder_test_util.h"

using namespace logjobstest;

namespace
{

namespace fs = std::filesystem;

std::string run(const std::string &command)
{
    std::string out;
    FILE *p = popen(command.c_str(), "r");
    if (p == nullptr) {
        return out;
    }
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) {
        out.append(buf, n);
    }
    pclose(p);
    return out;
}

std::set<std::string> lines(const std::string &text)
{
    std::set<std::string> out;
    size_t at = 0;
    while (at < text.size()) {
        size_t nl = text.find('\n', at);
        if (nl == std::string::npos) {
            nl = text.size();
        }
        out.insert(text.substr(at, nl - at));
        at = nl + 1;
    }
    return out;
}

// A ustar archive written field by field, gzip-compressed by gzip(1).
struct TarMember {
    std::string name;
    char type; // '0' file, '5' directory, '1' hard link, '2' symlink, '3' character device
    std::string content;
    std::string link;
};

void octal(std::string &h, size_t at, size_t width, uint64_t value)
{
    char f[32];
    snprintf(f, sizeof f, "%0*llo", static_cast<int>(width - 1), static_cast<unsigned long long>(value));
    h.replace(at, width - 1, f);
}

void appendTarHeaderChecksum(std::string &h)
{
    h.replace(148, 8, "        ");
    unsigned sum = 0;
    for (unsigned char c : h) {
        sum += c;
    }
    char cs[8];
    snprintf(cs, sizeof cs, "%06o", sum);
    h.replace(148, 7, std::string(cs, 6) + '\0');
}

void writeTarGzLongName(std::string &tar, const std::string &name)
{
    std::string h(512, '\0');
    h.replace(0, 13, "././@LongLink");
    octal(h, 100, 8, 0644);
    octal(h, 108, 8, 0);
    octal(h, 116, 8, 0);
    octal(h, 124, 12, name.size() + 1);
    octal(h, 136, 12, 0);
    h[156] = 'L';
    h.replace(257, 8, std::string("ustar  \0", 8));
    appendTarHeaderChecksum(h);
    tar += h;
    tar += name;
    tar.append(512 - name.size() % 512, '\0');
}

void writeTarGz(const std::string &path, const std::vector<TarMember> &members)
{
    std::string tar;
    for (TarMember m : members) {
        if (m.name.size() > 100) {
            // A GNU long name: a member of its own carries it, the header
            // keeps its first hundred bytes.
            writeTarGzLongName(tar, m.name);
            m.name.resize(100);
        }
        std::string h(512, '\0');
        h.replace(0, m.name.size(), m.name);
        octal(h, 100, 8, m.type == '5' ? 0755 : 0644);
        octal(h, 108, 8, 0);
        octal(h, 116, 8, 0);
        octal(h, 124, 12, m.type == '0' ? m.content.size() : 0);
        octal(h, 136, 12, 1200000000);
        h[156] = m.type;
        h.replace(157, m.link.size(), m.link);
        h.replace(257, 6, std::string("ustar\0", 6));
        h.replace(263, 2, "00");
        if (m.type == '3') {
            octal(h, 329, 8, 1);
            octal(h, 337, 8, 3);
        }
        appendTarHeaderChecksum(h);
        tar += h;
        if (m.type == '0') {
            tar += m.content;
            tar.append((512 - m.content.size() % 512) % 512, '\0');
        }
    }
    tar.append(1024, '\0');
    const std::string plain = path.substr(0, path.size() - 3);
    systest::writeFile(plain, tar);
    ASSERT_EQ(system(("gzip -nf '" + plain + "'").c_str()), 0);
}

class LogArchive : public LogJobs {
protected:
    // The archive files at the archive location.
    std::set<std::string> archived()
    {
        std::set<std::string> out;
        for (const auto &e : fs::directory_iterator(archiveDir_)) {
            out.insert(e.path().filename().string());
        }
        return out;
    }
    // A script standing for scp or sftp: records its arguments, one a
    // line, and its input; for "get" it copies from the archive directory.
    std::string fakeTool(const std::string &name)
    {
        const std::string path = root_ / name;
        systest::writeFile(path, "#!/bin/sh\n"
                                 "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"" + root_.path() + "/" + name + ".argv\"\n"
                                 "cat > \"" + root_.path() + "/" + name + ".input\"\n"
                                 "set -- $(cat \"" + root_.path() + "/" + name + ".input\")\n"
                                 "if [ \"$1\" = get ]; then src=$(basename \"$2\" | tr -d '\"'); "
                                 "dst=$(echo \"$3\" | tr -d '\"'); cp \"" + archiveDir_ + "/$src\" \"$dst\"; fi\n"
                                 "echo done\n");
        chmod(path.c_str(), 0755);
        return path;
    }
    std::string recorded(const std::string &name, const char *what) { return systest::readFile(root_ / (name + "." + what)); }
};

TEST_F(LogArchive, DayIdsAreExactlyEightDigits)
{
    EXPECT_EQ(dayIdFromName("20080301"), 20080301u);
    for (const char *bad : {"2008030", "200803011", "2008030x", "-2008030", "", "20080301_0.tar.gz"}) {
        EXPECT_EQ(dayIdFromName(bad), 0u) << bad;
    }
}

TEST_F(LogArchive, ArchiveAndPurgeOfAMonth)
{
    for (uint32_t d = 20080301; d <= 20080331; d++) {
        makeDay(d);
    }
    makeDay(20080401);
    // Today as the job sees it: taken now, not at set-up, and the run is
    // left alone if the date turns while the job runs.
    const ZoDayId today = zoDayGetTodayGm();
    makeDay(today);
    fs::create_directories(logDir_ + "/notaday");
    auto r = job("execLogMgrReq", ":arguments (:requestType (archiveandpurge) :startdate (20080301) :enddate (" +
                                      std::to_string(today) + "))");
    if (zoDayGetTodayGm() != today) {
        GTEST_SKIP() << "the date turned while the job ran";
    }
    EXPECT_EQ(r->resultStatus(), "success") << r->resultDetails();
    EXPECT_EQ(nameOf(zoSetGet(r->set, "jobId")), "job7");
    EXPECT_EQ(nameOf(zoSetGet(r->set, "command")), "execLogMgrReq");

    std::set<std::string> want;
    for (uint32_t d = 20080301; d <= 20080331; d++) {
        want.insert(std::to_string(d) + "_0.tar.gz");
        EXPECT_FALSE(exists(dayPath(d))) << d;
    }
    want.insert("20080401_0.tar.gz");
    EXPECT_EQ(archived(), want);
    EXPECT_FALSE(exists(dayPath(20080401)));
    EXPECT_TRUE(exists(dayPath(today)));
    EXPECT_TRUE(exists(logDir_ + "/notaday"));
    EXPECT_EQ(lines(run("tar -tzf " + archiveDir_ + "/20080305_0.tar.gz")),
              (std::set<std::string>{"20080305/", "20080305/logs", "20080305/.archive"}));
    EXPECT_EQ(run("tar -xOzf " + archiveDir_ + "/20080305_0.tar.gz 20080305/.archive"), "0\n");

    // Progress: 5, then i * 90 / n + 5 per day, 95, 100.
    const auto progress = r->progress();
    const size_t n = 32;
    ASSERT_EQ(progress.size(), n + 3);
    EXPECT_EQ(progress[0], (std::pair<std::string, int>{"creating log file list", 5}));
    for (size_t i = 1; i <= n; i++) {
        EXPECT_EQ(progress[i].second, static_cast<int>(i * 90 / n + 5));
    }
    EXPECT_EQ(progress[1].first, "Processing File 20080301");
    EXPECT_EQ(progress[n + 1], (std::pair<std::string, int>{"Saving archive file names in Database", 95}));
    EXPECT_EQ(progress[n + 2], (std::pair<std::string, int>{"Success", 100}));

    ASSERT_TRUE(net_.runUntil([&] { return configManager_.count() == 1; }));
    ZoSet *note = setOf(configManager_.got[0].c_str());
    EXPECT_EQ(nameOf(note), "configManager");
    EXPECT_EQ(nameOf(zoSetGet(note, "command")), "saveArchiveFiles");
    EXPECT_EQ(nameOf(zoSetGet(zoSetGet(note, "request"), "domainId")), "0");
    const auto files = children(zoSetGet(zoSetGet(note, "request"), "saveArchiveFilesRequest"));
    ASSERT_EQ(files.size(), n);
    EXPECT_EQ(nameOf(files[0]), "20080301_0.tar.gz");
    EXPECT_GT(atol(nameOf(zoSetGet(files[0], "createtime")).c_str()), 1700000000L);
    zoSetDestruct(note);
}

TEST_F(LogArchive, ArchiveNumbersGrowAndASecondJobIsRefused)
{
    makeDay(20080501);
    for (int i = 0; i < 2; i++) {
        auto r = job("execLogMgrReq", ":arguments (:requestType (archive) :startdate (20080501) :enddate (20080501))");
        EXPECT_EQ(r->resultStatus(), "success");
    }
    EXPECT_EQ(archived(), (std::set<std::string>{"20080501_0.tar.gz", "20080501_1.tar.gz"}));
    EXPECT_EQ(systest::readFile(dayPath(20080501) + "/.archive"), "1\n");

    ASSERT_EQ(lockLogManagerJob(), 0);
    auto busy = job("execLogMgrReq", ":arguments (:requestType (purge) :startdate (0) :enddate (20080501))");
    auto busyRetrieve = job("execRetrieveLog", ":retrieveLogRequest (:fileNames (: (\"20080501_0.tar.gz\")))");
    unlockLogManagerJob();
    EXPECT_EQ(busy->resultStatus(), "failure");
    EXPECT_EQ(busy->resultText(), "Another Job Already in Progress");
    EXPECT_EQ(busy->resultDetails(), "simultaneous multiple log manager actions are not permitted");
    // The refused job's one status message says "failure"; the refused
    // retrieval's carries its text.
    EXPECT_EQ(busy->progress(), (std::vector<std::pair<std::string, int>>{{"failure", 100}}));
    EXPECT_EQ(busyRetrieve->resultDetails(), "Simultanious multiple log manager actions are not permitted");
    EXPECT_EQ(busyRetrieve->progress(),
              (std::vector<std::pair<std::string, int>>{{"Log Manager Request already in progress", 100}}));
    EXPECT_TRUE(exists(dayPath(20080501)));

    // Refusals that remove nothing.
    settings([](LogManagerSettings &s) { snprintf(s.archiveLocation, sizeof s.archiveLocation, "*unset*"); });
    auto unset = job("execLogMgrReq", ":arguments (:requestType (archiveandpurge) :startdate (0) :enddate (20080501))");
    EXPECT_EQ(unset->resultDetails(), "log archive location (archive directory) not set, check server settings");
    auto none = job("execLogMgrReq", ":arguments (:requestType (purge) :startdate (20070101) :enddate (20070131))");
    EXPECT_EQ(none->resultStatus(), "success");
    EXPECT_EQ(none->progress().back().first, "No logs in given date range");
    auto bad = job("execLogMgrReq", ":arguments (:requestType (shred) :startdate (0) :enddate (1))");
    EXPECT_EQ(bad->resultDetails(), "unknown operation type: shred");
    EXPECT_TRUE(exists(dayPath(20080501)));
}

// A day archived and purged comes back (a log of it was recorded) and is
// archived again: its count starts afresh, yet the first archive is kept
// and the second takes the next free number; each reads back whole.
TEST_F(LogArchive, ADayBroughtBackIsArchivedBesideItsFirstArchive)
{
    const std::string day = "20080520";
    const std::string range = ":startdate (" + day + ") :enddate (" + day + ")";
    for (const char *content : {"first", "second"}) {
        makeDay(20080520, content);
        auto r = job("execLogMgrReq", ":arguments (:requestType (archiveandpurge) " + range + ")");
        EXPECT_EQ(r->resultStatus(), "success") << content << ": " << r->resultDetails();
        EXPECT_FALSE(exists(dayPath(20080520)));
    }
    EXPECT_EQ(archived(), (std::set<std::string>{day + "_0.tar.gz", day + "_1.tar.gz"}));
    const struct {
        const char *file;
        const char *logs;
        const char *number;
    } wants[] = {{"_0.tar.gz", "first", "0\n"}, {"_1.tar.gz", "second", "1\n"}};
    for (const auto &w : wants) {
        const std::string archive = archiveDir_ + "/" + day + w.file;
        EXPECT_EQ(lines(run("tar -tzf " + archive)),
                  (std::set<std::string>{day + "/", day + "/logs", day + "/.archive"}));
        EXPECT_EQ(run("tar -xOzf " + archive + " " + day + "/logs"), w.logs + day);
        EXPECT_EQ(run("tar -xOzf " + archive + " " + day + "/.archive"), w.number);
    }
    ASSERT_TRUE(net_.runUntil([&] { return configManager_.count() == 2; }));
    ZoSet *note = setOf(configManager_.got[1].c_str());
    const auto files = children(zoSetGet(zoSetGet(note, "request"), "saveArchiveFilesRequest"));
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(nameOf(files[0]), day + "_1.tar.gz");
    zoSetDestruct(note);

    // A file of the chosen name appears at the location before the archive
    // is moved there: it is kept, and so is the day.
    const std::string tools = root_ / "tools";
    fs::create_directories(tools);
    systest::writeFile(tools + "/mv", "#!/bin/sh\n"
                                      "echo elsewhere > \"" + archiveDir_ + "/" + day + "_2.tar.gz\"\n"
                                      "exec /bin/mv \"$@\"\n");
    chmod((tools + "/mv").c_str(), 0755);
    fs::create_symlink("/usr/bin/nice", tools + "/nice");
    fs::create_symlink("/bin/rm", tools + "/rm");
    settings([&](LogManagerSettings &s) { snprintf(s.nicepath, sizeof s.nicepath, "%s", tools.c_str()); });
    makeDay(20080520, "third");
    auto r = job("execLogMgrReq", ":arguments (:requestType (archiveandpurge) " + range + ")");
    EXPECT_EQ(r->resultStatus(), "failure");
    EXPECT_EQ(r->resultDetails(), "could not copy file to the archive location");
    EXPECT_EQ(systest::readFile(archiveDir_ + "/" + day + "_2.tar.gz"), "elsewhere\n");
    EXPECT_EQ(systest::readFile(dayPath(20080520) + "/logs"), "third" + day);
    EXPECT_FALSE(exists(logDir_ + "/" + day + "_2.tar.gz"));
}

TEST_F(LogArchive, DeleteDayTakesOneDirectoryDirectlyUnderTheLogDirectory)
{
    makeDay(20080601);
    fs::create_directories(root_ / "outside");
    for (const char *day : {"../outside", ".", "..", "20080602"}) {
        EXPECT_EQ(command("deleteDay", std::string(":day (\"") + day + "\")")->status(), "could not find logs day to delete")
            << day;
    }
    EXPECT_TRUE(exists(root_ / "outside"));
    EXPECT_EQ(command("deleteDay", ":day (20080601)")->status(), "success");
    EXPECT_FALSE(exists(dayPath(20080601)));
}

TEST_F(LogArchive, RetrievalBringsADayBackAndRefusesHostileArchives)
{
    makeDay(20080310, "march");
    ASSERT_EQ(system(("tar -czf " + archiveDir_ + "/20080310_0.tar.gz -C " + logDir_ + " 20080310").c_str()), 0);
    fs::remove_all(dayPath(20080310));
    const struct {
        const char *file;
        std::vector<TarMember> members;
    } hostile[] = {
        {"20080311_0.tar.gz", {{"20080311/", '5', "", ""}, {"20080311/../../evil", '0', "x", ""}}},
        {"20080312_0.tar.gz", {{"/tmp/evil-absolute", '0', "x", ""}}},
        {"20080313_0.tar.gz", {{"20080313/", '5', "", ""}, {"20080313/link", '2', "", "/etc"}}},
        {"20080314_0.tar.gz", {{"20080314/", '5', "", ""}, {"20080314/hard", '1', "", "20080314/x"}}},
        {"20080315_0.tar.gz", {{"20080316/", '5', "", ""}, {"20080316/logs", '0', "x", ""}}},
        {"20080317_0.tar.gz", {{"20080317/", '5', "", ""}, {"20080317/tty", '3', "", ""}}},
    };
    std::string names = ": (\"a/20080310_0.tar.gz\")";
    for (const auto &h : hostile) {
        writeTarGz(archiveDir_ + "/" + h.file, h.members);
        names += std::string(" : (\"") + h.file + "\")";
    }
    auto r = job("execRetrieveLog", ":retrieveLogRequest (:fileNames (" + names + " : (\"20080310_0.tar.gz\")))");
    EXPECT_EQ(r->resultStatus(), "failure");
    EXPECT_EQ(r->resultText(), "Error while retrieving log");
    EXPECT_EQ(systest::readFile(dayPath(20080310) + "/logs"), "march20080310");
    // Nothing of the hostile archives is left, not even their copies.
    std::set<std::string> left;
    for (const auto &e : fs::directory_iterator(logDir_)) {
        left.insert(e.path().filename().string());
    }
    EXPECT_EQ(left, (std::set<std::string>{"20080310"}));
    EXPECT_FALSE(exists(root_ / "evil"));
    EXPECT_FALSE(exists("/tmp/evil-absolute"));

    std::vector<std::string> texts;
    for (const auto &p : r->progress()) {
        texts.push_back(p.first);
    }
    EXPECT_NE(std::find(texts.begin(), texts.end(), "could not find archive file:  a/20080310_0.tar.gz, in repository\n"),
              texts.end());
    for (const auto &h : hostile) {
        EXPECT_NE(std::find(texts.begin(), texts.end(), std::string("Retrieveing File : ") + h.file), texts.end());
    }
    EXPECT_EQ(r->progress().back(), (std::pair<std::string, int>{"Success", 100}));
}

TEST_F(LogArchive, ArchiveMemberListing)
{
    const std::string ok = "drwxr-xr-x 0/0         0 2008-03-10 10:00 20080310/\n"
                           "-rw-r--r-- 1000/1000  13 2008-03-10 10:00 20080310/logs\n"
                           "-rw-r--r-- 0/0        13 2008-03-10 10:00 20080310/sub dir/x y\n";
    EXPECT_TRUE(logArchiveListingOk(ok.data(), ok.size(), 20080310));
    EXPECT_FALSE(logArchiveListingOk(ok.data(), ok.size(), 20080311));
    for (const char *bad : {"-rw-r--r-- 0/0 1 2008-03-10 10:00 20080310/../x\n",
                            "-rw-r--r-- 0/0 1 2008-03-10 10:00 20080310//x\n",
                            "-rw-r--r-- 0/0 1 2008-03-10 10:00 20080310/a\\nb\n",
                            "-rw-r--r-- 0/0 1 2008-03-10 10:00  20080310/x\n",
                            "lrwxrwxrwx 0/0 0 2008-03-10 10:00 20080310/l -> /etc\n",
                            "hrw-r--r-- 0/0 0 2008-03-10 10:00 20080310/h link to 20080310/x\n",
                            "-rw-r--r-- 0/0 1 2008-03-10 10:00 2008031\n",
                            // An owner name with spaces cannot shift the fields.
                            "-rw-r--r-- a 2 3 4 20080310/x/g 1 2008-03-10 10:00 /etc/x\n", ""}) {
        EXPECT_FALSE(logArchiveListingOk(bad, strlen(bad), 20080310)) << bad;
    }
}

TEST_F(LogArchive, RemoteCopiesThroughScpAndSftpGetEachValueAsOneArgument)
{
    const std::string scp = fakeTool("scp");
    const std::string sftp = fakeTool("sftp");
    makeDay(20080701);
    settings([&](LogManagerSettings &s) {
        s.archiveType = 1;
        s.hasArchiveMethod = 1;
        s.archiveMethod = 0;
        snprintf(s.scpAbsPath, sizeof s.scpAbsPath, "%s", scp.c_str());
        snprintf(s.archiveLocation, sizeof s.archiveLocation, "backup.example:/srv/logs");
    });
    auto r = job("execLogMgrReq", ":arguments (:requestType (archive) :startdate (20080701) :enddate (20080701))");
    EXPECT_EQ(r->resultStatus(), "success") << r->resultDetails();
    EXPECT_EQ(recorded("scp", "argv"), "--\n" + logDir_ + "/20080701_0.tar.gz\nbackup.example:/srv/logs\n");
    // A remote location keeps the only copy.
    EXPECT_FALSE(exists(logDir_ + "/20080701_0.tar.gz"));

    settings([&](LogManagerSettings &s) {
        s.archiveMethod = 1;
        snprintf(s.sftpAbsPath, sizeof s.sftpAbsPath, "%s", sftp.c_str());
    });
    r = job("execLogMgrReq", ":arguments (:requestType (archive) :startdate (20080701) :enddate (20080701))");
    EXPECT_EQ(r->resultStatus(), "success") << r->resultDetails();
    EXPECT_EQ(recorded("sftp", "argv"), "backup.example\n");
    EXPECT_EQ(recorded("sftp", "input"), "put \"" + logDir_ + "/20080701_1.tar.gz\" \"/srv/logs/20080701_1.tar.gz\"\n");
    EXPECT_FALSE(exists(logDir_ + "/20080701_1.tar.gz"));
    EXPECT_EQ(systest::readFile(root_ / "DevSvr/var/tmp/sftp.out"), "done\n");
    struct stat st {};
    ASSERT_EQ(stat((root_ / "DevSvr/var/tmp").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    // Retrieval through sftp: a get into the log directory.
    ASSERT_EQ(system(("tar -czf " + archiveDir_ + "/20080701_0.tar.gz -C " + logDir_ + " 20080701").c_str()), 0);
    fs::remove_all(dayPath(20080701));
    r = job("execRetrieveLog", ":retrieveLogRequest (:fileNames (: (\"20080701_0.tar.gz\")))");
    EXPECT_EQ(r->resultStatus(), "success") << r->progress().back().first;
    EXPECT_EQ(recorded("sftp", "input"), "get \"/srv/logs/20080701_0.tar.gz\" \"" + logDir_ + "/20080701_0.tar.gz\"\n");
    EXPECT_TRUE(exists(dayPath(20080701) + "/logs"));

    // Paths sftp could not carry quoted are refused before it runs.
    fs::remove(root_ / "sftp.argv");
    for (const char *location : {"h:/a\"b", "h:/a\\b", "h:/a\nb"}) {
        settings([&](LogManagerSettings &s) { snprintf(s.archiveLocation, sizeof s.archiveLocation, "%s", location); });
        r = job("execLogMgrReq", ":arguments (:requestType (archive) :startdate (20080701) :enddate (20080701))");
        EXPECT_EQ(r->resultDetails(), "could not copy file to the archive location");
    }
    EXPECT_FALSE(exists(root_ / "sftp.argv"));

    // A location that would read as an option counts as unset.
    settings([&](LogManagerSettings &s) {
        snprintf(s.archiveLocation, sizeof s.archiveLocation, "-oProxyCommand=x");
    });
    r = job("execLogMgrReq", ":arguments (:requestType (archive) :startdate (20080701) :enddate (20080701))");
    EXPECT_EQ(r->resultDetails(), "log archive location (archive directory) not set, check server settings");
    r = job("execRetrieveLog", ":retrieveLogRequest (:fileNames (: (\"20080701_0.tar.gz\")))");
    EXPECT_EQ(r->progress().back().first, "log archive location (archive directory) not set, check server settings");
    EXPECT_FALSE(exists(root_ / "sftp.argv"));
}

TEST_F(LogArchive, EveryRemoteTypeLeavesNoLocalCopy)
{
    const std::string scp = fakeTool("scp");
    makeDay(20080702);
    const uint32_t types[] = {2, 3, 0xFFFFFFFF};
    for (size_t i = 0; i < std::size(types); i++) {
        SCOPED_TRACE(types[i]);
        settings([&](LogManagerSettings &s) {
            s.archiveType = types[i];
            s.hasArchiveMethod = 1;
            s.archiveMethod = 0;
            snprintf(s.scpAbsPath, sizeof s.scpAbsPath, "%s", scp.c_str());
            snprintf(s.archiveLocation, sizeof s.archiveLocation, "backup.example:/srv/logs");
        });
        auto r = job("execLogMgrReq", ":arguments (:requestType (archive) :startdate (20080702) :enddate (20080702))");
        EXPECT_EQ(r->resultStatus(), "success") << r->resultDetails();
        const std::string archive = logDir_ + "/20080702_" + std::to_string(i) + ".tar.gz";
        EXPECT_EQ(recorded("scp", "argv"), "--\n" + archive + "\nbackup.example:/srv/logs\n");
        EXPECT_FALSE(exists(archive));
    }
    EXPECT_TRUE(exists(dayPath(20080702) + "/logs"));
}

// Stored days written by the day writer before the database opens: three
// for each way an archive step can fail, and two for retrieval.
class LogArchiveStoredDays : public LogArchive {
protected:
    static constexpr uint32_t kRecords = 3;
    static constexpr ZoDayId kOnline = 20090601;
    static constexpr ZoDayId kAbsent = 20090602;
    static ZoDayId dayOf(uint32_t month, uint32_t day) { return 20090000 + month * 100 + day; }

    void prepareLogDir() override
    {
        for (uint32_t month = 1; month <= 4; month++) {
            for (uint32_t d = 1; d <= 3; d++) {
                writeDay(dayOf(month, d));
            }
        }
        writeDay(kOnline);
        writeDay(kAbsent);
    }
    void writeDay(ZoDayId day)
    {
        BvLogGenerator gen(day);
        logmgrtest::DayWriter w(logDir_, day);
        const uint32_t base = static_cast<uint32_t>(zoMkStartTimeFromDayIdGm(day));
        for (uint32_t n = 0; n < kRecords; n++) {
            ASSERT_TRUE(w.appendGenerated(gen, base + n));
        }
        ASSERT_TRUE(w.finish());
    }
    // The day's count as the log manager answers it, or its failure text.
    std::string numLogs(ZoDayId day)
    {
        auto r = command("getNumLogsForDay", ":dayId (" + std::to_string(day) + ")");
        return r->status() == "success" ? nameOf(zoSetGet(r->response(), "numLogs")) : r->status();
    }
    // Every file under a directory, by its relative path, with its bytes.
    static std::map<std::string, std::string> snapshot(const std::string &dir)
    {
        std::map<std::string, std::string> out;
        for (const auto &e : fs::recursive_directory_iterator(dir)) {
            const std::string rel = fs::relative(e.path(), dir).string();
            out[rel] = e.is_regular_file() ? systest::readFile(e.path().string()) : std::string("<dir>");
        }
        return out;
    }
};

TEST_F(LogArchiveStoredDays, ArchiveAndPurgeKeepsADayWhoseArchiveFailed)
{
    const std::string scp = root_ / "scp";
    const std::string sftp = root_ / "sftp";
    // Stand-ins that copy into the archive directory, and fail for the
    // archive of one day (named in the file FAIL).
    systest::writeFile(scp, "#!/bin/sh\n"
                            "case \"$2\" in *$(cat \"" + root_.path() + "/FAIL\")*) exit 1;; esac\n"
                            "cp \"$2\" \"" + archiveDir_ + "/\"\n");
    systest::writeFile(sftp, "#!/bin/sh\n"
                             "line=$(cat)\n"
                             "case \"$line\" in *$(cat \"" + root_.path() + "/FAIL\")*) exit 1;; esac\n"
                             "set -- $line\n"
                             "cp \"$(echo \"$2\" | tr -d '\"')\" \"" + archiveDir_ + "/\"\n");
    chmod(scp.c_str(), 0755);
    chmod(sftp.c_str(), 0755);
    const struct {
        const char *way;
        uint32_t month;
        uint32_t archiveType;
        uint32_t method;
        const char *failure;
    } ways[] = {
        // A directory where tar would make the archive.
        {"tar", 1, 0, 0, "could not tar logs for given day"},
        // A directory where mv would put it: the location takes no file.
        {"mv", 2, 0, 0, "could not copy file to the archive location"},
        {"scp", 3, 1, 0, "could not copy file to the archive location"},
        {"sftp", 4, 1, 1, "could not copy file to the archive location"},
    };
    for (const auto &w : ways) {
        SCOPED_TRACE(w.way);
        const ZoDayId first = dayOf(w.month, 1);
        const ZoDayId middle = dayOf(w.month, 2);
        const ZoDayId last = dayOf(w.month, 3);
        const std::string middleArchive = std::to_string(middle) + "_0.tar.gz";
        systest::writeFile(root_ / "FAIL", std::to_string(middle));
        if (std::string(w.way) == "tar") {
            fs::create_directories(logDir_ + "/" + middleArchive + "/in-the-way");
        } else if (std::string(w.way) == "mv") {
            fs::create_directories(archiveDir_ + "/" + middleArchive + "/in-the-way");
        }
        settings([&](LogManagerSettings &s) {
            s.archiveType = w.archiveType;
            s.hasArchiveMethod = w.archiveType != 0;
            s.archiveMethod = w.method;
            snprintf(s.scpAbsPath, sizeof s.scpAbsPath, "%s", scp.c_str());
            snprintf(s.sftpAbsPath, sizeof s.sftpAbsPath, "%s", sftp.c_str());
            snprintf(s.archiveLocation, sizeof s.archiveLocation, "%s",
                     w.archiveType == 0 ? archiveDir_.c_str() : "backup.example:/srv/logs");
        });
        auto r = job("execLogMgrReq", ":arguments (:requestType (archiveandpurge) :startdate (" +
                                          std::to_string(first) + ") :enddate (" + std::to_string(last) + "))");
        EXPECT_EQ(r->resultStatus(), "failure");
        EXPECT_EQ(r->resultText(), "Error Occured, check deviceDaemon log for details");
        EXPECT_EQ(r->resultDetails(), "Not all files processed successfully, check error log for details");
        const auto progress = r->progress();
        EXPECT_NE(std::find(progress.begin(), progress.end(), std::pair<std::string, int>{w.failure, 65}),
                  progress.end());
        ASSERT_FALSE(progress.empty());
        EXPECT_EQ(progress.back(), (std::pair<std::string, int>{
                                       "Not all files processed successfully, check error log for details", 100}));

        // The first and last days are archived and gone; the middle one is
        // online and answers.
        EXPECT_FALSE(exists(dayPath(first)));
        EXPECT_FALSE(exists(dayPath(last)));
        EXPECT_TRUE(exists(archiveDir_ + "/" + std::to_string(first) + "_0.tar.gz"));
        EXPECT_TRUE(exists(archiveDir_ + "/" + std::to_string(last) + "_0.tar.gz"));
        EXPECT_TRUE(exists(dayPath(middle) + "/logs.0"));
        EXPECT_EQ(numLogs(middle), std::to_string(kRecords));
        EXPECT_EQ(daytest::DayFilesReader(dayPath(middle)).count, kRecords);
        EXPECT_FALSE(fs::is_regular_file(archiveDir_ + "/" + middleArchive));
    }
    // Purge alone still removes what it is given.
    auto r = job("execLogMgrReq", ":arguments (:requestType (purge) :startdate (" + std::to_string(dayOf(1, 2)) +
                                      ") :enddate (" + std::to_string(dayOf(1, 2)) + "))");
    EXPECT_EQ(r->resultStatus(), "success");
    EXPECT_FALSE(exists(dayPath(dayOf(1, 2))));
}

TEST_F(LogArchiveStoredDays, RetrievalNeverUnpacksOverAnOnlineDayNorToday)
{
    const std::string online = std::to_string(kOnline);
    const std::string absent = std::to_string(kAbsent);
    auto r = job("execLogMgrReq", ":arguments (:requestType (archive) :startdate (" + online + ") :enddate (" +
                                      online + "))");
    ASSERT_EQ(r->resultStatus(), "success") << r->resultDetails();
    r = job("execLogMgrReq", ":arguments (:requestType (archiveandpurge) :startdate (" + absent + ") :enddate (" +
                                 absent + "))");
    ASSERT_EQ(r->resultStatus(), "success") << r->resultDetails();
    ASSERT_FALSE(exists(dayPath(kAbsent)));
    // The online day changes after its archive was made.
    EXPECT_EQ(command("updateFlag", ":date (" + online + ") :flag (9) :recordIds (: (1))")->status(), "success");
    EXPECT_EQ(command("updateComment", ":date (" + online + ") :recordNum (2) :comment (\"kept online\")")->status(),
              "success");
    const auto before = snapshot(dayPath(kOnline));
    {
        daytest::DayFilesReader reader(dayPath(kOnline));
        ASSERT_EQ(static_cast<uint8_t>(reader.read(1).core.at(43)) >> 4, 9);
        ASSERT_EQ(reader.read(2).comment, "kept online");
    }

    // A file's outcome is the job's text once it is the last file.
    const auto refusal = [&](const std::string &day) {
        return std::pair<std::string, int>{"could not unzip file : " + logDir_ + "/" + day + "_0.tar.gz ", 100};
    };
    r = job("execRetrieveLog", ":retrieveLogRequest (:fileNames (: (\"" + absent + "_0.tar.gz\") : (\"" + online +
                                   "_0.tar.gz\")))");
    EXPECT_EQ(r->resultStatus(), "failure");
    EXPECT_EQ(r->resultText(), "Error while retrieving log");
    EXPECT_EQ(r->progress().back(), refusal(online));
    // An archive of today, whose directory is not there yet. Today is the
    // day on which the job runs: should midnight pass meanwhile, the archive
    // of the new today is tried again.
    ZoDayId today = 0;
    for (int attempt = 0; attempt < 2; attempt++) {
        today = zoDayGetTodayGm();
        const std::string todayText = std::to_string(today);
        const std::string staging = root_ / ("staging" + std::to_string(attempt));
        fs::create_directories(staging + "/" + todayText);
        systest::writeFile(staging + "/" + todayText + "/logs.0", "not a day of this server");
        ASSERT_EQ(system(("tar -czf " + archiveDir_ + "/" + todayText + "_0.tar.gz -C " + staging + " " + todayText)
                             .c_str()),
                  0);
        ASSERT_FALSE(exists(dayPath(today)));
        r = job("execRetrieveLog", ":retrieveLogRequest (:fileNames (: (\"" + todayText + "_0.tar.gz\")))");
        if (zoDayGetTodayGm() == today) {
            EXPECT_EQ(r->resultStatus(), "failure");
            EXPECT_EQ(r->progress().back(), refusal(todayText));
            break;
        }
        fs::remove_all(dayPath(today)); // yesterday's now, and no longer the subject
    }

    // Nothing of the refused archives was written.
    const auto after = snapshot(dayPath(kOnline));
    EXPECT_EQ(after.size(), before.size());
    for (const auto &[file, bytes] : before) {
        EXPECT_TRUE(after.count(file) != 0 && after.at(file) == bytes) << file << " changed";
    }
    EXPECT_FALSE(exists(dayPath(today)));
    EXPECT_EQ(numLogs(kOnline), std::to_string(kRecords));
    // The absent day is back, and no archive copy is left behind.
    EXPECT_EQ(numLogs(kAbsent), std::to_string(kRecords));
    for (const auto &e : fs::directory_iterator(logDir_)) {
        EXPECT_EQ(e.path().string().find(".tar.gz"), std::string::npos) << e.path();
    }

    // From a remote location the refused file is not even fetched.
    const std::string scp = root_ / "scp";
    systest::writeFile(scp, "#!/bin/sh\necho \"$@\" >> \"" + root_.path() + "/scp.calls\"\n");
    chmod(scp.c_str(), 0755);
    settings([&](LogManagerSettings &s) {
        s.archiveType = 1;
        s.hasArchiveMethod = 1;
        s.archiveMethod = 0;
        snprintf(s.scpAbsPath, sizeof s.scpAbsPath, "%s", scp.c_str());
        snprintf(s.archiveLocation, sizeof s.archiveLocation, "backup.example:/srv/logs");
    });
    r = job("execRetrieveLog", ":retrieveLogRequest (:fileNames (: (\"" + online + "_0.tar.gz\")))");
    EXPECT_EQ(r->progress().back(), refusal(online));
    EXPECT_FALSE(exists(root_ / "scp.calls"));
}

// An archive whose member list runs past the bound, with members after it
// that would land in an online day and in the log directory itself: it is
// refused whole, and every online day and the log directory stay byte for
// byte as they were.
TEST_F(LogArchiveStoredDays, RetrievalRefusesAnArchiveWhoseListIsNotReadToItsEnd)
{
    const ZoDayId day = 20090620;
    const std::string dayText = std::to_string(day);
    std::vector<TarMember> members{{dayText + "/", '5', "", ""}};
    for (int i = 0; i < 400; i++) {
        char name[16];
        snprintf(name, sizeof name, "/f%04d", i);
        members.push_back({dayText + name + std::string(70, 'x'), '0', "x", ""});
    }
    members.push_back({std::to_string(kOnline) + "/logs.0", '0', "overwritten", ""});
    members.push_back({"stray", '0', "left behind", ""});
    writeTarGz(archiveDir_ + "/" + dayText + "_0.tar.gz", members);
    const auto before = snapshot(logDir_);

    logArchiveSetListingLimit(16384);
    auto r = job("execRetrieveLog", ":retrieveLogRequest (:fileNames (: (\"" + dayText + "_0.tar.gz\")))");
    logArchiveSetListingLimit(0);
    EXPECT_EQ(r->resultStatus(), "failure");
    EXPECT_EQ(r->progress().back(),
              (std::pair<std::string, int>{"could not unzip file : " + logDir_ + "/" + dayText + "_0.tar.gz ", 100}));
    const auto after = snapshot(logDir_);
    std::vector<std::string> changed;
    for (const auto &[file, bytes] : after) {
        if (before.count(file) == 0 || before.at(file) != bytes) {
            changed.push_back(file);
        }
    }
    EXPECT_EQ(after.size(), before.size());
    EXPECT_TRUE(changed.empty()) << changed.front() << " and " << changed.size() - 1 << " more changed";
    EXPECT_FALSE(exists(dayPath(day)));
    EXPECT_FALSE(exists(logDir_ + "/stray"));
    EXPECT_EQ(numLogs(kOnline), std::to_string(kRecords));

    // Under the bound the same kind of archive, without the strays, comes back.
    members.resize(members.size() - 2);
    writeTarGz(archiveDir_ + "/" + dayText + "_1.tar.gz", members);
    r = job("execRetrieveLog", ":retrieveLogRequest (:fileNames (: (\"" + dayText + "_1.tar.gz\")))");
    EXPECT_EQ(r->resultStatus(), "success") << r->resultDetails();
    EXPECT_TRUE(exists(dayPath(day) + "/f0399" + std::string(70, 'x')));
}


// A field of /proc/self/<file> ("write_bytes:", "VmRSS:"), or -1.
int64_t procField(const char *file, const std::string &key)
{
    std::ifstream in(std::string("/proc/self/") + file);
    std::string line;
    while (std::getline(in, line)) {
        if (line.compare(0, key.size(), key) == 0) {
            return std::stoll(line.substr(key.size()));
        }
    }
    return -1;
}

size_t openDescriptors()
{
    return static_cast<size_t>(std::distance(fs::directory_iterator("/proc/self/fd"), fs::directory_iterator()));
}

// A small archive whose member list runs far past the bound: refused, and
// its list is never written out on the way (the bytes this process and the
// tools it waited for put to storage are counted by the kernel). tar is
// stopped, reaped, and leaves no descriptor open.
TEST_F(LogArchiveStoredDays, AnOverlongMemberListIsRefusedWithoutBeingWrittenOut)
{
    if (procField("io", "write_bytes:") < 0) {
        GTEST_SKIP() << "the kernel does not count written bytes";
    }
    const ZoDayId day = 20090621;
    const std::string dayText = std::to_string(day);
    // About 16 MiB of listing.
    std::vector<TarMember> members{{dayText + "/", '5', "", ""}};
    for (int i = 0; i < 4000; i++) {
        members.push_back({dayText + "/" + std::string(4000, 'n'), '0', "", ""});
    }
    const std::string archive = archiveDir_ + "/" + dayText + "_0.tar.gz";
    writeTarGz(archive, members);
    ASSERT_LT(fs::file_size(archive), 1u << 20);
    const auto before = snapshot(logDir_);
    const size_t descriptors = openDescriptors();

    logArchiveSetListingLimit(256 << 10);
    const int64_t written = procField("io", "write_bytes:");
    auto r = job("execRetrieveLog", ":retrieveLogRequest (:fileNames (: (\"" + dayText + "_0.tar.gz\")))");
    const int64_t writtenNow = procField("io", "write_bytes:");
    logArchiveSetListingLimit(0);
    EXPECT_EQ(r->resultStatus(), "failure");
    EXPECT_EQ(r->progress().back(),
              (std::pair<std::string, int>{"could not unzip file : " + logDir_ + "/" + dayText + "_0.tar.gz ", 100}));
    // The archive's copy, and no listing.
    EXPECT_LT(writtenNow - written, int64_t{4} << 20);
    EXPECT_EQ(snapshot(logDir_).size(), before.size());
    EXPECT_FALSE(exists(dayPath(day)));
    errno = 0;
    EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
    EXPECT_EQ(openDescriptors(), descriptors);
}

// The processes whose parent is this process, zombies included, by pid
// and state.
std::map<int, char> ownChildren()
{
    std::map<int, char> out;
    const std::string self = std::to_string(getpid());
    for (const auto &e : fs::directory_iterator("/proc")) {
        const std::string name = e.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) {
            continue;
        }
        // "pid (comm) state ppid ...": comm may hold spaces and parentheses.
        const std::string stat = systest::readFile(e.path().string() + "/stat");
        const size_t close = stat.rfind(')');
        if (close == std::string::npos || close + 4 >= stat.size()) {
            continue;
        }
        std::istringstream rest(stat.substr(close + 2));
        char state = 0;
        std::string ppid;
        rest >> state >> ppid;
        if (ppid == self) {
            out[std::stoi(name)] = state;
        }
    }
    return out;
}

// This process as the reaper of orphans among its descendants, as the
// server is when it is a container's first process or runs under a
// supervisor that makes it a subreaper.
class SubreaperScope {
public:
    SubreaperScope() { ok = prctl(PR_SET_CHILD_SUBREAPER, 1) == 0; }
    ~SubreaperScope() { prctl(PR_SET_CHILD_SUBREAPER, 0); }
    SubreaperScope(const SubreaperScope &) = delete;
    SubreaperScope &operator=(const SubreaperScope &) = delete;
    bool ok = false;
};

// A listing stopped past its bound stops every tool that made it: none is
// left behind, running or as a zombie, for this process to reap.
TEST_F(LogArchiveStoredDays, AListingStoppedPastItsBoundLeavesNoChildToTheReaper)
{
    const ZoDayId day = 20090622;
    const std::string dayText = std::to_string(day);
    std::vector<TarMember> members{{dayText + "/", '5', "", ""}};
    for (int i = 0; i < 4000; i++) {
        members.push_back({dayText + "/" + std::string(4000, 'n'), '0', "", ""});
    }
    writeTarGz(archiveDir_ + "/" + dayText + "_0.tar.gz", members);
    SubreaperScope reaper;
    ASSERT_TRUE(reaper.ok) << strerror(errno);
    ASSERT_TRUE(ownChildren().empty());

    logArchiveSetListingLimit(64 << 10);
    auto r = job("execRetrieveLog", ":retrieveLogRequest (:fileNames (: (\"" + dayText + "_0.tar.gz\")))");
    logArchiveSetListingLimit(0);
    EXPECT_EQ(r->progress().back(),
              (std::pair<std::string, int>{"could not unzip file : " + logDir_ + "/" + dayText + "_0.tar.gz ", 100}));
    const auto left = ownChildren();
    for (const auto &[pid, state] : left) {
        ADD_FAILURE() << "child " << pid << " left in state " << state << ": "
                      << systest::readFile("/proc/" + std::to_string(pid) + "/comm");
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
    errno = 0;
    EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
    EXPECT_FALSE(exists(dayPath(day)));
}

// Runs fn on a thread of its own whose view of dir is a tmpfs mounted with
// options (a small disk); the tools it starts share that view. The reason
// when that cannot be had, else "".
std::string onSmallDisk(const std::string &dir, const char *options, const std::function<void()> &fn)
{
    std::string skipped;
    std::thread disk([&] {
        if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
            skipped = std::string("no mount namespace of its own: ") + strerror(errno);
            return;
        }
        if (mount("tmpfs", dir.c_str(), "tmpfs", 0, options) != 0) {
            skipped = std::string("no tmpfs: ") + strerror(errno);
            return;
        }
        fn();
        umount2(dir.c_str(), MNT_DETACH);
    });
    disk.join();
    return skipped;
}

// A full disk cuts the archive's copy short, then the unpack: nothing of
// either is left, a reader finds no half day, and once there is room again
// the same archive brings the day back whole. The disk is a small tmpfs over the log directory in a
// mount namespace of one thread, which runs the job and its tools.
TEST_F(LogArchiveStoredDays, AnUnpackCutShortLeavesNothingAndCanBeRetried)
{
    const std::string name = std::to_string(kAbsent) + "_0.tar.gz";
    // A large file that packs into little.
    systest::writeFile(dayPath(kAbsent) + "/padding", std::string(size_t{8} << 20, '\0'));
    auto expected = snapshot(dayPath(kAbsent));
    expected[".archive"] = "0\n";
    auto r = job("execLogMgrReq", ":arguments (:requestType (archiveandpurge) :startdate (" + std::to_string(kAbsent) +
                                      ") :enddate (" + std::to_string(kAbsent) + "))");
    ASSERT_EQ(r->resultStatus(), "success") << r->resultDetails();
    ASSERT_FALSE(exists(dayPath(kAbsent)));
    ASSERT_GT(fs::file_size(archiveDir_ + "/" + name), 4096u);

    const std::string skipped = onSmallDisk(logDir_, "size=4k", [&] {
        const auto retrieve = [&](std::string &text) {
            ZoSet *request = setOf(("(logManager :retrieveLogRequest (:fileNames (: (\"" + name + "\"))))").c_str());
            ZoSet *result = nullptr;
            char status[512] = "";
            EXPECT_EQ(retrieveArchivedLogs(nullptr, request, status, sizeof status, &result, "j"), 0);
            text = status;
            const std::string outcome = nameOf(zoSetGet(result, "status"));
            zoSetDestruct(result);
            zoSetDestruct(request);
            return outcome;
        };
        const auto count = [&] {
            uint32_t n = 0;
            zoLogDbGetNumLogsForDay(zoLogDbUtilsDb(), 1, kAbsent, &n);
            return n;
        };
        // No room for the archive's copy, then none for the day.
        std::string text;
        EXPECT_EQ(retrieve(text), "failure");
        EXPECT_EQ(text, "could not retrieve file : " + archiveDir_ + "/" + name + " ");
        EXPECT_TRUE(fs::is_empty(logDir_)) << fs::directory_iterator(logDir_)->path();
        EXPECT_EQ(mount("tmpfs", logDir_.c_str(), "tmpfs", MS_REMOUNT, "size=1m"), 0) << strerror(errno);
        EXPECT_EQ(retrieve(text), "failure");
        EXPECT_EQ(text, "could not unzip file : " + logDir_ + "/" + name + " ");
        EXPECT_TRUE(fs::is_empty(logDir_)) << fs::directory_iterator(logDir_)->path();
        EXPECT_EQ(count(), 0u);

        EXPECT_EQ(mount("tmpfs", logDir_.c_str(), "tmpfs", MS_REMOUNT, "size=64m"), 0) << strerror(errno);
        EXPECT_EQ(retrieve(text), "success") << text;
        const auto back = snapshot(dayPath(kAbsent));
        std::string files;
        for (const auto &[file, bytes] : back) {
            files += " " + file + "(" + std::to_string(bytes.size()) + ")";
        }
        EXPECT_TRUE(back == expected) << files;
        EXPECT_EQ(count(), kRecords);
        std::set<std::string> left;
        for (const auto &e : fs::directory_iterator(logDir_)) {
            left.insert(e.path().filename().string());
        }
        EXPECT_EQ(left, (std::set<std::string>{std::to_string(kAbsent)}));
        zoLogDbReleaseDay(zoLogDbUtilsDb(), kAbsent);
    });
    if (!skipped.empty()) {
        GTEST_SKIP() << skipped;
    }
}

// Retrievals killed half way left their unpacking directories behind; a
// day appears while its archive is unpacked (the recorder wrote a log of
// it). The next retrieval leaves no unpacking directory of any day, and the
// day that appeared is kept as it is, its archive refused.
TEST_F(LogArchiveStoredDays, RetrievalLeavesNoUnpackingDirectoryAndNeverReplacesADayThatAppeared)
{
    const std::string absent = std::to_string(kAbsent);
    const std::string other = std::to_string(dayOf(1, 1));
    for (const std::string &day : {absent, other}) {
        auto r = job("execLogMgrReq",
                     ":arguments (:requestType (archiveandpurge) :startdate (" + day + ") :enddate (" + day + "))");
        ASSERT_EQ(r->resultStatus(), "success") << r->resultDetails();
    }
    for (const char *stale : {".retrieving.20080101", ".retrieving.20090602"}) {
        const std::string dir = logDir_ + "/" + stale + "/" + (stale + 12);
        fs::create_directories(dir);
        systest::writeFile(dir + "/logs.0", std::string(4096, 'x'));
    }
    const auto retrieve = [&](const std::string &day) {
        return job("execRetrieveLog", ":retrieveLogRequest (:fileNames (: (\"" + day + "_0.tar.gz\")))");
    };
    auto r = retrieve(absent);
    EXPECT_EQ(r->resultStatus(), "success") << r->resultText();
    EXPECT_EQ(numLogs(kAbsent), std::to_string(kRecords));

    // tar, standing in, makes the day appear just before it unpacks.
    const std::string tools = root_ / "tools";
    fs::create_directories(tools);
    systest::writeFile(tools + "/tar", "#!/bin/sh\n"
                                       "case \"$*\" in *-xzf*) mkdir -p \"" + dayPath(dayOf(1, 1)) + "\"; "
                                       "echo appeared > \"" + dayPath(dayOf(1, 1)) + "/logs.0\";; esac\n"
                                       "exec tar \"$@\"\n");
    chmod((tools + "/tar").c_str(), 0755);
    settings([&](LogManagerSettings &s) { snprintf(s.tarpath, sizeof s.tarpath, "%s", tools.c_str()); });
    r = retrieve(other);
    EXPECT_EQ(r->resultStatus(), "failure");
    EXPECT_EQ(systest::readFile(dayPath(dayOf(1, 1)) + "/logs.0"), "appeared\n");
    EXPECT_EQ(snapshot(dayPath(dayOf(1, 1))).size(), 1u);
    for (const auto &e : fs::directory_iterator(logDir_)) {
        EXPECT_EQ(e.path().filename().string().find(".retrieving."), std::string::npos) << e.path();
        EXPECT_EQ(e.path().string().find(".tar.gz"), std::string::npos) << e.path();
    }
}

// A full disk cuts an archive short: no part of it is left beside the days,
// and the day stays online as it was.
TEST_F(LogArchiveStoredDays, AnArchiveCutShortLeavesNoPartOfIt)
{
    const std::string day = std::to_string(kAbsent);
    const auto before = snapshot(dayPath(kAbsent));
    const std::string skipped = onSmallDisk(logDir_, "size=1m", [&] {
        // The day on the small disk, with a file that packs into more than
        // the room left.
        fs::create_directories(dayPath(kAbsent));
        for (const auto &[file, bytes] : before) {
            systest::writeFile(dayPath(kAbsent) + "/" + file, bytes);
        }
        std::string noise(600 << 10, '\0');
        uint32_t x = 2463534242u;
        for (char &c : noise) {
            x ^= x << 13;
            x ^= x >> 17;
            x ^= x << 5;
            c = static_cast<char>(x);
        }
        systest::writeFile(dayPath(kAbsent) + "/noise", noise);
        ZoSet *request = setOf(("(logManager :arguments (:requestType (archiveandpurge) :startdate (" + day +
                                ") :enddate (" + day + ")))")
                                   .c_str());
        char text[512] = "";
        EXPECT_EQ(handleLogMgrRequest(nullptr, request, text, sizeof text, 0, 0, nullptr, nullptr, 0), 0);
        zoSetDestruct(request);
        EXPECT_STREQ(text, "could not tar logs for given day");
        std::set<std::string> left;
        for (const auto &e : fs::directory_iterator(logDir_)) {
            left.insert(e.path().filename().string());
        }
        EXPECT_EQ(left, (std::set<std::string>{day}));
        auto after = snapshot(dayPath(kAbsent));
        EXPECT_EQ(after["noise"].size(), noise.size());
        after.erase("noise");
        after.erase(".archive");
        EXPECT_TRUE(after == before);
    });
    if (!skipped.empty()) {
        GTEST_SKIP() << skipped;
    }
    EXPECT_TRUE(archived().empty());
}

// The log manager and the recorder over one log directory, the recorder
// still on yesterday: the moment after midnight UTC before its reader
// thread rolls over, with records of yesterday flushed and still buffered.
class LogJobsWhileRecording : public LogArchive {
protected:
    void SetUp() override
    {
        LogArchive::SetUp();
        if (HasFatalFailure()) {
            return;
        }
        if (globalProcessThreadListMutex == nullptr) {
            globalProcessThreadListMutex = zoMutexConstruct();
        }
        midnight_ = static_cast<uint32_t>(zoMkStartTimeFromDayIdGm(today_));
        yesterday_ = zoDayGetDayIdFromTimeGm(midnight_ - 1);
        rectest::fakeNow = midnight_ - 60;
        logRecorderSetBaseDir((root_ / "DevSvr").c_str());
        logRecorderSetClock(rectest::fakeClock);
        logRecorderSetRingKey(rectest::freshRingKey());
        logRecorderSetDbQuery([](ZoSet *, void *) -> ZoSet * { return nullptr; }, nullptr);
        ASSERT_EQ(logRecorderStartup(), ZO_SUCCESS);
        recorder_ = DDLogRecorderConstruct(1, nullptr, 0);
        ASSERT_NE(recorder_, nullptr);
        logRecordeTimerGroupProcessingDestructThread();
        ASSERT_EQ(logRecorderLiveDayId(), yesterday_);
    }
    void TearDown() override
    {
        rectest::shutDownRecorder(recorder_);
        LogArchive::TearDown();
    }
    // Records answered as recorded.
    void record(uint32_t n)
    {
        for (uint32_t i = 0; i < n; i++) {
            auto bytes = rectest::record({.seq = ++recorded_});
            ASSERT_EQ(repairAndRecordBvLog(recorder_, nullptr, bytes.data(), static_cast<uint32_t>(bytes.size())),
                      ZO_SUCCESS);
        }
    }
public:
    // Archives and purges one day; the job's result status.
    std::string purge(const std::string &day)
    {
        auto r = job("execLogMgrReq",
                     ":arguments (:requestType (archiveandpurge) :startdate (" + day + ") :enddate (" + day + "))");
        return r->resultStatus();
    }

protected:
    uint32_t stored(ZoDayId day)
    {
        uint32_t n = 0;
        zoLogDbGetNumLogsForDay(DDLogRecorderLogDb(recorder_), 1, day, &n);
        return n;
    }

    LevelScope quietRecorder_{logRecorderLinkSupport_level, 0};
    DDLogRecorder *recorder_ = nullptr;
    uint32_t midnight_ = 0;
    ZoDayId yesterday_ = 0;
    uint32_t recorded_ = 0;
};

// Every job that archives, purges, deletes or retains days leaves the day
// the writer has open alone; nothing answered as recorded is lost, and once
// the recorder has rolled over the day is taken as any other.
TEST_F(LogJobsWhileRecording, JobsLeaveTheDayBeingRecordedAlone)
{
    record(3000);
    ASSERT_EQ(bvLogDbDayAppendFlush(recorder_->day), 0);
    record(1000);
    makeDay(20080301);
    const std::string day = std::to_string(yesterday_);
    const std::string range = ":startdate (0) :enddate (" + std::to_string(today_) + ")";
    settings([](LogManagerSettings &s) {
        s.enableAction = 1;
        s.minimumFreeSpace = 1u << 30;
        s.enable_ORP = 1;
        s.daysToRetain = 1;
        s.actionOnLog = 0;
    });
    for (const char *type : {"archive", "archiveandpurge", "purge"}) {
        auto r = job("execLogMgrReq", std::string(":arguments (:requestType (") + type + ") " + range + ")");
        EXPECT_EQ(r->resultStatus(), "success") << type << ": " << r->resultDetails();
    }
    EXPECT_FALSE(exists(dayPath(20080301)));
    EXPECT_TRUE(archived().count("20080301_0.tar.gz") != 0);
    EXPECT_EQ(command("deleteDay", ":day (" + day + ")")->status(), "could not delete logs for a given day");
    makeDay(20080302);
    EXPECT_EQ(command("execDiskMgt", ":availableSpace (0)")->status(), "Success");
    makeDay(20080303);
    EXPECT_EQ(command("execOnlineRetention")->status(), "success");
    EXPECT_FALSE(exists(dayPath(20080302)));
    EXPECT_FALSE(exists(dayPath(20080303)));
    record(100);

    EXPECT_TRUE(exists(dayPath(yesterday_)));
    for (const std::string &file : archived()) {
        EXPECT_NE(file.compare(0, day.size(), day), 0) << file;
    }
    // The recorder rolls over: yesterday's last records go out with it.
    rectest::fakeNow = midnight_ + 1;
    ASSERT_EQ(logRecorderSetupDayForAppend(recorder_), ZO_SUCCESS);
    EXPECT_EQ(stored(yesterday_), recorded_);
    EXPECT_EQ(recorded_, 4100u);

    auto r = job("execLogMgrReq", ":arguments (:requestType (archiveandpurge) :startdate (" + day + ") :enddate (" +
                                      day + "))");
    if (zoDayGetTodayGm() != today_) {
        GTEST_SKIP() << "the date turned while the test ran";
    }
    EXPECT_EQ(r->resultStatus(), "success") << r->resultDetails();
    EXPECT_FALSE(exists(dayPath(yesterday_)));
    EXPECT_TRUE(archived().count(day + "_0.tar.gz") != 0);
}


// A log of a past day goes into its own day while a job archives and purges
// that day (the job runs in the middle of the log's flush): the log is
// either refused or still on disk once the job is done, never answered as
// recorded and gone with the day.
LogJobsWhileRecording *racingFixture = nullptr;
std::string racingDay;
std::string racingStatus;
void purgeInTheMiddleOfAFlush(const char *)
{
    LogJobsWhileRecording *f = racingFixture;
    racingFixture = nullptr; // once
    if (f != nullptr) {
        racingStatus = f->purge(racingDay);
    }
}

TEST_F(LogJobsWhileRecording, APastDayTakenByALogIsNotPurgedUnderIt)
{
    constexpr ZoDayId past = 20080301;
    const uint32_t pastNoon = static_cast<uint32_t>(zoMkStartTimeFromDayIdGm(past)) + 43200;
    rectest::PreparedLog first({.seq = 1}, past, pastNoon);
    ASSERT_EQ(DDrecordLog(recorder_, &first.log), 1);
    ASSERT_EQ(stored(past), 1u);

    // The job first: a log of the day it holds is refused and not counted;
    // the live day is never given to a job.
    const uint32_t received = logRecorderStatValue(&recorder_->logsReceived);
    ASSERT_TRUE(logRecorderClaimDayForJob(past));
    EXPECT_FALSE(logRecorderClaimDayForJob(yesterday_));
    rectest::PreparedLog refused({.seq = 3}, past, pastNoon + 2);
    EXPECT_EQ(DDrecordLog(recorder_, &refused.log), 0);
    logRecorderReleaseDayForJob(past);
    EXPECT_EQ(logRecorderStatValue(&recorder_->logsReceived), received);
    EXPECT_EQ(stored(past), 1u);

    // The log first: the job leaves the day alone.
    racingFixture = this;
    racingDay = std::to_string(past);
    const BvLogDbFlushWriteHook old = bvLogDbSetFlushWriteHook(purgeInTheMiddleOfAFlush);
    rectest::PreparedLog second({.seq = 2}, past, pastNoon + 1);
    const int answered = DDrecordLog(recorder_, &second.log);
    bvLogDbSetFlushWriteHook(old);
    ASSERT_EQ(racingFixture, nullptr) << "the job did not run in the flush";
    if (answered == 1) {
        // Taken: the day stays online with the log, whatever the job said.
        EXPECT_TRUE(exists(dayPath(past))) << "job: " << racingStatus;
        zoLogDbReleaseDay(DDLogRecorderLogDb(recorder_), past);
        EXPECT_EQ(stored(past), 2u) << "job: " << racingStatus;
    }
    // Once the day is no longer written to the job takes it as any other.
    EXPECT_EQ(purge(racingDay), "success");
    EXPECT_FALSE(exists(dayPath(past)));
    // The live day was given back to the recorder.
    record(1);
    EXPECT_EQ(logRecorderLiveDayId(), yesterday_);
}

// A rollover onto a day a job is deleting: the day exists already (it was
// given a log ahead of its time, or the clock stepped back onto an earlier
// day) and deleteDay is in its rm when the recorder's clock reaches it. The
// recorder stays on its day until the job is done, the job succeeds, and
// every record answered as recorded is on disk.
TEST_F(LogJobsWhileRecording, NoRolloverOntoADayAJobIsDeleting)
{
    // rm, standing in, says it started and waits to be let go.
    const std::string tools = root_ / "tools";
    const std::string started = root_ / "rm.started";
    const std::string go = root_ / "rm.go";
    fs::create_directories(tools);
    ASSERT_EQ(mkfifo(started.c_str(), 0600), 0);
    ASSERT_EQ(mkfifo(go.c_str(), 0600), 0);
    systest::writeFile(tools + "/rm", "#!/bin/sh\n"
                                      "echo started > \"" + started + "\"\n"
                                      "read line < \"" + go + "\"\n"
                                      "exec /bin/rm \"$@\"\n");
    chmod((tools + "/rm").c_str(), 0755);
    fs::create_symlink("/usr/bin/nice", tools + "/nice");
    settings([&](LogManagerSettings &s) { snprintf(s.nicepath, sizeof s.nicepath, "%s", tools.c_str()); });

    const struct {
        const char *why;
        ZoDayId live;
        ZoDayId next; // the day the clock reaches, held by the job
    } cases[] = {
        {"a day recorded ahead of its time", 20080301, 20080302},
        {"the clock stepped back", 20080305, 20080304},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.why);
        const uint32_t nextStart = static_cast<uint32_t>(zoMkStartTimeFromDayIdGm(c.next));
        rectest::fakeNow = static_cast<uint32_t>(zoMkStartTimeFromDayIdGm(c.live)) + 43200;
        ASSERT_EQ(logRecorderSetupDayForAppend(recorder_), ZO_SUCCESS);
        ASSERT_EQ(logRecorderLiveDayId(), c.live);
        rectest::PreparedLog early({.seq = 1}, c.next, nextStart + 60);
        ASSERT_EQ(DDrecordLog(recorder_, &early.log), 1);
        ASSERT_TRUE(exists(dayPath(c.next)));

        const int startedFd = open(started.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        const int goFd = open(go.c_str(), O_RDWR | O_CLOEXEC);
        ASSERT_GE(startedFd, 0);
        ASSERT_GE(goFd, 0);
        int answer = -2;
        std::thread job([&] {
            ZoSet *set = zoSetConstruct(nullptr, 0);
            zoSetInsert(set, "day", std::to_string(c.next).c_str());
            char text[256] = "";
            answer = deleteLogDay(set, text, sizeof text);
            zoSetDestruct(set);
        });
        struct pollfd p {startedFd, POLLIN, 0};
        const bool inRm = poll(&p, 1, 60000) == 1;
        EXPECT_TRUE(inRm) << "the job never reached its rm";

        // The clock reaches the held day while rm runs.
        rectest::fakeNow = nextStart + 1;
        EXPECT_EQ(logRecorderSetupDayForAppend(recorder_), ZO_FAILURE);
        EXPECT_EQ(logRecorderLiveDayId(), c.live);
        record(150);
        EXPECT_EQ(logRecorderSetupDayForAppend(recorder_), ZO_FAILURE);
        EXPECT_EQ(write(goFd, "go\n", 3), 3);
        job.join();
        close(startedFd);
        close(goFd);
        EXPECT_EQ(answer, 0);
        EXPECT_FALSE(exists(dayPath(c.next)));

        // The next tick after the job: the day begins afresh.
        ASSERT_EQ(logRecorderSetupDayForAppend(recorder_), ZO_SUCCESS);
        EXPECT_EQ(logRecorderLiveDayId(), c.next);
        record(5);
        ASSERT_EQ(bvLogDbDayAppendFlush(recorder_->day), 0);
        EXPECT_EQ(daytest::DayFilesReader(dayPath(c.live)).count, 150u);
        EXPECT_EQ(daytest::DayFilesReader(dayPath(c.next)).count, 5u);
    }
}
} // namespace
