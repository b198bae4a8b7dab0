// The file chooser: its folder list and the checks of the path it leads to
// on disk, and the chooser window of the Info Chat Room dialog driven by
// keys.
#include "console/chooser.h"

#include <sys/stat.h>

#include <climits>
#include <cstring>
#include <string>

#include "chat/infochat.h"
#include "support/console.h"
#include "support/files.h"

namespace {

// ---------------------------------------------------------------- on disk

class ChooserFolder : public ::testing::Test {
protected:
    // Enters a fresh temporary folder and fills it with three folders (one hidden) and six files
    // that mix the extension's case and include a hidden file, a ".md" file and a file named only
    // "txt". It keeps the folder's realpath, because the tests compare it with the chooser's
    // directory, which comes back resolved (no ".").
    void SetUp() override {
        ASSERT_TRUE(temp.enter("zubchooser"));
        ASSERT_EQ(mkdir("inner", 0755), 0);
        ASSERT_EQ(mkdir("Beta", 0755), 0);
        ASSERT_EQ(mkdir(".hidden", 0755), 0);
        for (const char* f : {"b.TXT", "a.txt", "C.txt", "notes.md", ".secret.txt", "txt"}) writeFile(f, "text\n");
        char resolved[PATH_MAX];
        ASSERT_NE(realpath(".", resolved), nullptr);
        here = resolved;
        // Zeroing the whole window first means entryCount, selected and entriesCut start at zero
        // and any string field starts empty before the chooser fills it.
        std::memset(&window, 0, sizeof window);
        window.kind = WindowKind::FileChooser;
    }
    // Leaves the folder before removing it, so the process does not stay inside a directory that
    // is being deleted.
    void TearDown() override {
        EXPECT_TRUE(temp.leave());
        temp.remove();
    }
    // Joins the entries in list order, each followed by a space, with a slash after folders. For
    // example, the way up, one folder and one file give "../ Beta/ a.txt ". It reads window 0, the
    // same index the tests pass to ryChooserLoad.
    std::string names() const {
        std::string list;
        for (int i = 0; i < window.entryCount; ++i) {
            const ChooserEntry& e = ryChooserEntry(0, i);
            list += std::string(e.name) + (e.directory ? "/ " : " ");
        }
        return list;
    }

    TempFolder temp;
    std::string here;
    ConsoleWindow window;
};

// The way up comes first, then folders, then text files. Each group is sorted without regard to
// case: "b.TXT" sorts before "C.txt" although 'C' is below 'b' in ASCII. Hidden entries,
// "notes.md" and the bare "txt" are left out, and ".TXT" counts as a text extension.
TEST_F(ChooserFolder, ListsTheWayUpThenFoldersThenTextFilesByName) {
    ASSERT_TRUE(ryChooserLoad(window, 0, "."));
    EXPECT_EQ(std::string(window.directory), here);
    EXPECT_EQ(names(), "../ Beta/ inner/ a.txt b.TXT C.txt ");
    EXPECT_FALSE(window.entriesCut);
    EXPECT_EQ(window.selected, 0);
}

// "inner" is empty, so its list is only the way up. Both a missing path and a regular file make
// the load return false and leave directory, list and selection as they were.
TEST_F(ChooserFolder, AFolderThatCannotBeReadLeavesTheListAsItWas) {
    ASSERT_TRUE(ryChooserLoad(window, 0, "inner"));
    window.selected = 0;
    EXPECT_FALSE(ryChooserLoad(window, 0, "missing"));
    EXPECT_FALSE(ryChooserLoad(window, 0, "a.txt"));
    EXPECT_EQ(std::string(window.directory), here + "/inner");
    EXPECT_EQ(names(), "../ ");
}

// Five more files than the limit give exactly CHOOSER_MAX_ENTRIES entries, with entriesCut set.
// The way up is still the first entry, so the cut drops files, not the way out.
TEST_F(ChooserFolder, ABigFolderIsCutAndSaysSo) {
    ASSERT_EQ(mkdir("big", 0755), 0);
    for (int i = 0; i < CHOOSER_MAX_ENTRIES + 5; ++i) writeFile("big/f" + std::to_string(i) + ".txt", "");
    ASSERT_TRUE(ryChooserLoad(window, 0, "big"));
    EXPECT_EQ(window.entryCount, CHOOSER_MAX_ENTRIES);
    EXPECT_TRUE(window.entriesCut);
    EXPECT_STREQ(ryChooserEntry(0, 0).name, "..");
}

// The return value is true only for an existing folder. In the cases shown, a bare name gains
// ".txt" when that file exists ("a" becomes "/a.txt"). "none", with no "none.txt", stays as typed,
// and a name with any extension is kept even when no such file exists ("none.md").
TEST_F(ChooserFolder, TypedNameIsAFolderAFileOrTakesTheTextExtension) {
    ASSERT_TRUE(ryChooserLoad(window, 0, "."));
    struct Case {
        const char* typed;
        bool folder;
        std::string path;
    };
    const Case cases[] = {
        {"inner", true, "/inner"},  {"a", false, "/a.txt"},        {"a.txt", false, "/a.txt"},
        {"none", false, "/none"},   {"notes.md", false, "/notes.md"}, {"none.md", false, "/none.md"},
    };
    for (const Case& c : cases) {
        snprintf(window.chooserName.text, sizeof window.chooserName.text, "%s", c.typed);
        char path[CHOOSER_PATH_MAX + 270];
        EXPECT_EQ(ryChooserTypedPath(window, path, sizeof path), c.folder) << c.typed;
        EXPECT_EQ(std::string(path), here + c.path) << c.typed;
    }
}

TEST_F(ChooserFolder, OnlyARegularFileWithAPathTheFileBoxHoldsIsTaken) {
    // A file whose full path is longer than the File box takes.
    std::string deep = ".";
    // Each step adds one slash and 60 characters until the relative path reaches
    // INFO_CHAT_FILE_MAX. With a limit of 256, the length grows 1, 62, 123, 184, 245, 306, so the
    // full path of far.txt is longer than the limit.
    while (deep.size() < INFO_CHAT_FILE_MAX) {
        deep += "/" + std::string(60, 'd');
        ASSERT_EQ(mkdir(deep.c_str(), 0755), 0);
    }
    writeFile(deep + "/far.txt", "text\n");
    struct Case {
        std::string path;
        ChooserFile result;
    };
    const Case cases[] = {
        {"a.txt", ChooserFile::Taken},
        {"inner/../C.txt", ChooserFile::Taken},
        {"missing.txt", ChooserFile::NotFound},
        {"inner", ChooserFile::NotFound},
        {deep + "/far.txt", ChooserFile::TooLong},
    };
    for (const Case& c : cases) {
        char full[PATH_MAX];
        // Only a regular file that exists is Taken. A folder ("inner") counts as NotFound, like a
        // missing file, and an existing file whose full path is too long is TooLong.
        EXPECT_EQ(ryChooserFile(c.path.c_str(), full), c.result) << c.path;
    }
    char full[PATH_MAX];
    ASSERT_EQ(ryChooserFile("inner/../C.txt", full), ChooserFile::Taken);
    // The path written back is resolved: "inner/../C.txt" comes out as the folder's real path plus
    // "/C.txt".
    EXPECT_EQ(std::string(full), here + "/C.txt");
}

// A relative name is joined to the directory with one slash. The root "/" gets no second slash,
// and a name starting with '/' replaces the directory.
TEST(ChooserJoin, NamesFromTheRootStandAndTheRootHasOneSlash) {
    char out[64];
    ryChooserJoin(out, sizeof out, "/home/op", "news.txt");
    EXPECT_STREQ(out, "/home/op/news.txt");
    ryChooserJoin(out, sizeof out, "/", "news.txt");
    EXPECT_STREQ(out, "/news.txt");
    ryChooserJoin(out, sizeof out, "/home/op", "/srv/news.txt");
    EXPECT_STREQ(out, "/srv/news.txt");
}

// ---------------------------------------------------------------- the window

class Chooser : public Console {
protected:
    // Builds "content" with an empty folder, three text files (one with an upper-case extension)
    // and a ".md" file. It stores the staging room's file name before the dialog opens, so the
    // chooser opened through the "..." button starts from it.
    void SetUp() override {
        Console::SetUp();
        ASSERT_EQ(mkdir("content", 0755), 0);
        ASSERT_EQ(mkdir("content/inner", 0755), 0);
        for (const char* f : {"content/last.txt", "content/a.txt", "content/b.TXT", "content/notes.md"})
            writeFile(f, "text\n");
        char here[PATH_MAX];
        ASSERT_NE(realpath("content", here), nullptr);
        // The resolved path of "content", compared with the chooser's directory and with the full
        // paths the File box receives.
        folder = here;
        // The chooser starts from the file name the staging room last held.
        snprintf(infoChatStaging.fileName, sizeof infoChatStaging.fileName, "content/last.txt");
        openInfoChat();
        keys({CK_TAB, CK_TAB, CK_ENTER});  // "..."
    }
    std::string folder;
};

// The staged relative "content/last.txt" is split: the directory becomes the resolved folder and
// the name box keeps only "last.txt". Enter with the name box focused takes the file, and the File
// box gets the full path.
TEST_F(Chooser, StartsAtTheLastContentFileAndListsOnlyFoldersAndTextFiles) {
    ASSERT_EQ(top()->kind, WindowKind::FileChooser);
    EXPECT_EQ(std::string(top()->directory), folder);
    EXPECT_STREQ(top()->chooserName.text, "last.txt");
    std::string shown = screen();
    for (const char* entry : {"../", "inner/", "a.txt", "b.TXT", "last.txt"})
        EXPECT_NE(shown.find(entry), std::string::npos) << entry << "\n" << shown;
    EXPECT_EQ(shown.find("notes.md"), std::string::npos);
    EXPECT_NE(shown.find("Info Chat Room content file"), std::string::npos);
    EXPECT_NE(shown.find("Text files (*.txt)"), std::string::npos);

    key(CK_ENTER);  // opens the name given
    ASSERT_EQ(top()->kind, WindowKind::InfoChat);
    EXPECT_EQ(std::string(top()->file.text), folder + "/last.txt");
}

TEST_F(Chooser, NameWithoutExtensionTakesTxtAndAMissingOneIsRefused) {
    // Eight Backspaces clear "last.txt". "nothing" has no "nothing.txt", so a box refuses it.
    // Enter dismisses the box and leaves the chooser open, and seven Backspaces then clear
    // "nothing".
    for (int i = 0; i < 8; ++i) key(CK_BACKSPACE);
    typeText("nothing");
    key(CK_ENTER);
    EXPECT_EQ(topBoxText(), "File not found.");
    key(CK_ENTER);
    ASSERT_EQ(top()->kind, WindowKind::FileChooser);
    for (int i = 0; i < 7; ++i) key(CK_BACKSPACE);
    typeText("a");
    key(CK_ENTER);
    ASSERT_EQ(top()->kind, WindowKind::InfoChat);
    EXPECT_EQ(std::string(top()->file.text), folder + "/a.txt");
}

TEST_F(Chooser, ListEntersFoldersAndPicksFiles) {
    // Backtab moves the focus from the name box back to the list.
    key(CK_BACKTAB);  // the list
    keys({CK_HOME, CK_DOWN, CK_ENTER});  // "..", then "inner/"
    // Enter on a folder loads it in place. Backspace in the list goes up one folder, and moving
    // onto a file copies its name into the name box.
    EXPECT_EQ(std::string(top()->directory), folder + "/inner");
    EXPECT_EQ(top()->entryCount, 1) << "only the way up";
    key(CK_BACKSPACE);
    EXPECT_EQ(std::string(top()->directory), folder);
    keys({CK_HOME, CK_DOWN, CK_DOWN});  // "a.txt"
    EXPECT_STREQ(top()->chooserName.text, "a.txt");
    key(CK_ENTER);
    ASSERT_EQ(top()->kind, WindowKind::InfoChat);
    EXPECT_EQ(std::string(top()->file.text), folder + "/a.txt");
    // The chosen file creates a room like a typed one.
    key(CK_BACKTAB);
    typeText("Picked");
    key(CK_ENTER);
    EXPECT_EQ(topBoxText(), "Info Chat room 'Picked' created !");
    // The created room stores the full path from the chooser, not the relative name the staging
    // room started with.
    EXPECT_STREQ(ryInfoChatAt(1)->fileName, (folder + "/a.txt").c_str());
}

TEST_F(Chooser, CancelLeavesTheFileBoxAsItWas) {
    // Escape in the chooser returns to the dialog without touching the File box (still empty) or
    // the staged name.
    key(CK_ESCAPE);
    ASSERT_EQ(top()->kind, WindowKind::InfoChat);
    EXPECT_STREQ(top()->file.text, "");
    EXPECT_STREQ(infoChatStaging.fileName, "content/last.txt");
}

// The chooser's file name buffer is the staging room's: a file chosen there
// is where the next chooser starts, even when the dialog was cancelled.
TEST_F(Chooser, ChosenFileIsWhereTheNextChooserStarts) {
    key(CK_BACKTAB);                     // the list
    keys({CK_HOME, CK_DOWN, CK_DOWN});  // "a.txt"
    key(CK_ENTER);
    ASSERT_EQ(top()->kind, WindowKind::InfoChat);
    key(CK_ESCAPE);  // the dialog is cancelled, nothing is created
    // Cancelling the dialog closes every window and creates no room (the count stays 1). The
    // staged name still holds the picked full path, so the next chooser opens in that folder with
    // "a.txt" in its name box.
    ASSERT_EQ(ryUiWindowCount(), 0);
    EXPECT_EQ(ryInfoChatCount(), 1);
    EXPECT_EQ(std::string(infoChatStaging.fileName), folder + "/a.txt");

    openInfoChat();
    keys({CK_TAB, CK_TAB, CK_ENTER});  // "..."
    ASSERT_EQ(top()->kind, WindowKind::FileChooser);
    EXPECT_EQ(std::string(top()->directory), folder);
    EXPECT_STREQ(top()->chooserName.text, "a.txt");
}

}  // namespace
