// Files under faults: every write path of the server against a disk that is
// full, failing or forbidding, a link planted at each temporary name, and
// content files that are no regular files.
#include "core/files.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "core/bytes.h"
#include "records/records.h"
#include "records/stats.h"
#include "support/boxes.h"
#include "support/inprocess.h"

namespace {

const char* const RECORD_FILES[] = {RACE_RECORDS_FILE, LAP_RECORDS_FILE, HIGH_SCORES_TEXT_FILE, HIGH_SCORES_CHAT_FILE};

// One file written by a save: which save, which of its files (in the order
// the save writes them), and whether a failure is logged and counted (the
// configuration says it in its own box instead).
struct WritePath {
    const char* file;
    int index;
    bool appended;
    bool told;
    std::function<bool()> save;
};

// A step of a write made to fail: the call, which of its calls the step is
// for the index-th file, and whether the new file was already in place.
struct FaultStep {
    FileOp op;
    int callsPerFile;  // 2: the temporary file's and the folder's
    int callOfFile;    // 1 or 2
    bool afterRename;
    const char* name;
};

constexpr FaultStep DURABLE_STEPS[] = {
    {FileOp::Open, 2, 1, false, "open"},   {FileOp::Write, 1, 1, false, "write"},
    {FileOp::Fsync, 2, 1, false, "fsync"}, {FileOp::Rename, 1, 1, false, "rename"},
    {FileOp::Open, 2, 2, true, "open folder"}, {FileOp::Fsync, 2, 2, true, "fsync folder"},
};
constexpr FaultStep APPEND_STEPS[] = {{FileOp::Open, 1, 1, false, "open"}, {FileOp::Write, 1, 1, false, "write"}};
constexpr int FAULT_ERRORS[] = {ENOSPC, EIO, EACCES};

std::vector<std::string> temporaryFiles() {
    std::vector<std::string> names;
    if (DIR* d = opendir(".")) {
        while (dirent* e = readdir(d)) {
            std::string name = e->d_name;
            if (name.find("tmp") != std::string::npos) names.push_back(name);
        }
        closedir(d);
    }
    return names;
}

std::string failureLine(const char* file, int error) {
    return std::string("Can't Save File '") + file + "' !!! : " + strerror(error);
}

class FileFaults : public InProcess {
protected:
    void SetUp() override {
        InProcess::SetUp();
        ryFilesClearFaults();
    }
    void TearDown() override {
        ryFilesClearFaults();
        InProcess::TearDown();
    }

    // Old versions of every file a save writes, each its own marker.
    static void plantOldFiles() {
        for (const char* f : RECORD_FILES) writeFile(f, std::string("old ") + f);
        writeFile("ZubServer.cfg", "old ZubServer.cfg");
        writeFile("ZubServer.sta", "old ZubServer.sta\r\n");
    }
    static std::string oldOf(const char* file) {
        return std::string("old ") + file + (std::strcmp(file, "ZubServer.sta") == 0 ? "\r\n" : "");
    }

    static std::vector<WritePath> paths() {
        std::vector<WritePath> list;
        for (int i = 0; i < 4; ++i)
            list.push_back({RECORD_FILES[i], i, false, true, [] {
                                ryRecordsSaveAll(0);
                                return true;
                            }});
        list.push_back({"ZubServer.cfg", 0, false, false, [] { return ryConfigWrite("ZubServer.cfg") == 1; }});
        list.push_back({"ZubServer.sta", 0, true, true, [] {
                            ryStatsWriteDay();
                            return true;
                        }});
        return list;
    }
};

// Each write path, each step of its write, each of the three errors: the
// old file stays whole (or, once renamed, the new one is in place), no
// temporary file is left, the failure is logged and counted once, the other
// files of the same save are written, and the next save writes it.
TEST_F(FileFaults, EveryWritePathFailsCleanlyAndIsToldThenWrittenAtTheNextSave) {
    ASSERT_TRUE(startServerAndPass());
    ryStore32(raceRecords, raceBestTimeAt(2), 61000);  // new files differ from the old
    for (const WritePath& path : paths()) {
        const auto steps = path.appended ? std::vector<FaultStep>(std::begin(APPEND_STEPS), std::end(APPEND_STEPS))
                                         : std::vector<FaultStep>(std::begin(DURABLE_STEPS), std::end(DURABLE_STEPS));
        for (const FaultStep& step : steps) {
            for (int error : FAULT_ERRORS) {
                SCOPED_TRACE(std::string(path.file) + " " + step.name + " " + strerror(error));
                plantOldFiles();
                stats.fileWriteFailures = 0;
                const int linesBefore = countLog(LOG_GAME, failureLine(path.file, error));
                ryFilesFailAt(step.op, path.index * step.callsPerFile + step.callOfFile, error);
                const bool saved = path.save();
                ryFilesClearFaults();

                if (step.afterRename)
                    EXPECT_NE(readFile(path.file), oldOf(path.file));
                else
                    EXPECT_EQ(readFile(path.file), oldOf(path.file));
                EXPECT_EQ(temporaryFiles(), std::vector<std::string>{});
                if (path.told) {
                    EXPECT_EQ(countLog(LOG_GAME, failureLine(path.file, error)), linesBefore + 1);
                    EXPECT_EQ(stats.fileWriteFailures, 1u);
                } else {
                    EXPECT_FALSE(saved);
                    EXPECT_EQ(stats.fileWriteFailures, 0u);
                }
                // The other files of the same save are written all the same.
                for (const char* other : RECORD_FILES) {
                    if (path.appended || !path.told || std::strcmp(other, path.file) == 0) continue;
                    EXPECT_NE(readFile(other), oldOf(other)) << other;
                }

                EXPECT_TRUE(path.save());
                EXPECT_NE(readFile(path.file), oldOf(path.file));
                EXPECT_EQ(stats.fileWriteFailures, path.told ? 1u : 0u);
            }
        }
    }
    // The server goes on serving.
    ZubClient alice;
    EXPECT_NE(login(alice, "Alice"), nullptr);
}

// A link planted at every temporary name: nothing is written through it,
// each file ends up a regular file of its own, and no temporary stays.
TEST_F(FileFaults, LinksPlantedAtTheTemporaryNamesRedirectNoWrite) {
    ASSERT_TRUE(startServerAndPass());
    writeFile("victim", "not to be written");
    std::vector<std::string> written(std::begin(RECORD_FILES), std::end(RECORD_FILES));
    written.push_back("ZubServer.cfg");
    for (const std::string& f : written) ASSERT_EQ(symlink("victim", (f + ".tmp").c_str()), 0) << f;
    // And a stale temporary file of a cut save, as a regular file.
    ASSERT_EQ(unlink("ZubServer.lap.tmp"), 0);
    writeFile("ZubServer.lap.tmp", "stale");

    ryRecordsSaveAll(0);
    ASSERT_EQ(ryConfigWrite("ZubServer.cfg"), 1);

    EXPECT_EQ(readFile("victim"), "not to be written");
    for (const std::string& f : written) {
        struct stat st;
        ASSERT_EQ(lstat(f.c_str(), &st), 0) << f;
        EXPECT_TRUE(S_ISREG(st.st_mode)) << f;
        EXPECT_GT(st.st_size, 0) << f;
    }
    EXPECT_EQ(readFile(RACE_RECORDS_FILE).size(), RACE_RECORDS_SIZE);
    EXPECT_EQ(readFile("ZubServer.cfg").rfind("TCP_Port:", 0), 0u);
    EXPECT_EQ(temporaryFiles(), std::vector<std::string>{});
    EXPECT_EQ(stats.fileWriteFailures, 0u);
}

// Content files that are no regular files are refused at once with the
// loader's texts: a FIFO without a writer, a device, a folder, a socket.
TEST_F(FileFaults, ContentFilesThatAreNotRegularAreRefusedAtOnce) {
    ASSERT_EQ(mkfifo("pipe", 0600), 0);
    ASSERT_EQ(mkdir("folder", 0755), 0);
    int listener = socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(listener, 0);
    sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, "socket");
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    writeFile("news.txt", "one\r\ntwo\r\n");

    const char* const cases[][2] = {
        {"pipe", "Can't read file."},   {"/dev/zero", "Can't read file."}, {"folder", "Can't read file."},
        {"socket", "Can't open file."}, {"missing", "Can't open file."},
    };
    catchBoxes();
    for (const auto& c : cases) {
        SCOPED_TRACE(c[0]);
        boxes().clear();
        EXPECT_EQ(ryInfoChatLoadFile(nullptr, c[0]), 0);
        EXPECT_EQ(boxes(), std::vector<std::string>{c[1]});
    }
    boxes().clear();
    EXPECT_EQ(ryInfoChatLoadFile(nullptr, "news.txt"), 1);
    EXPECT_EQ(boxes(), std::vector<std::string>{});
    EXPECT_EQ(infoChatStaging.lineCount, 2);
    close(listener);
    ryInfoChatSetErrorBox(nullptr);
}

// The info chat list read at start-up meets the same refusal (which ends the
// list, as any failed entry does) and start-up goes on; a high-score report
// that is a FIFO is replaced, not read.
TEST_F(FileFaults, StartUpListSkipsAFifoAndServes) {
    ASSERT_EQ(mkfifo("pipe", 0600), 0);
    ASSERT_EQ(mkfifo(HIGH_SCORES_CHAT_FILE, 0600), 0);
    writeFile("news.txt", "one\r\n");
    catchBoxes();
    ASSERT_TRUE(startServerAndPass(
        "info_Chat_list_nb:2\r\ninfo_Chat_list_start:\r\nNews,fr,news.txt\r\nPipe,en,pipe\r\ninfo_Chat_list_end:\r\n"));
    EXPECT_EQ(boxes(), std::vector<std::string>{"Can't read file."});
    ASSERT_EQ(ryInfoChatCount(), 2);
    EXPECT_STREQ(ryInfoChatAt(0)->name, "High Scores");
    EXPECT_STREQ(ryInfoChatAt(1)->name, "News");
    struct stat st;
    ASSERT_EQ(lstat(HIGH_SCORES_CHAT_FILE, &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    ZubClient alice;
    EXPECT_NE(login(alice, "Alice"), nullptr);
    ryInfoChatSetErrorBox(nullptr);
}

}  // namespace
