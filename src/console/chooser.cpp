/*
 * Lists a folder for the file chooser into a static table with one slot per window, and answers
 * what a typed or chosen path refers to. Loading resolves the path and fills the slot through
 * addEntry, which stops at 200 entries and marks the window cut. It then sorts the list, so
 * ryChooserEntry and ryChooserSelectName read the result of the last load into that slot. The path
 * helpers join a name to the window's folder, try a default .txt extension, and check that a
 * chosen file is a regular file whose full path fits the File box.
 */
#include "console/chooser.h"

#include <dirent.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {
// One list per window slot: choosers opened over each other keep their own.
ChooserEntry entries[WINDOW_STACK_MAX][CHOOSER_MAX_ENTRIES];

bool hasTxtExtension(const char* name) {
    size_t n = strlen(name);
    return n >= 4 && strcasecmp(name + n - 4, ".txt") == 0;
}

// ".." comes before everything, then folders before files, then names without regard to case. So
// when ".." is present it is always entry 0 after sorting.
bool entryBefore(const ChooserEntry& a, const ChooserEntry& b) {
    bool aUp = strcmp(a.name, "..") == 0, bUp = strcmp(b.name, "..") == 0;
    if (aUp != bUp) return aUp;
    if (a.directory != b.directory) return a.directory;
    return strcasecmp(a.name, b.name) < 0;
}

void addEntry(ConsoleWindow& w, int index, const char* name, bool directory) {
    if (w.entryCount >= CHOOSER_MAX_ENTRIES) {
        w.entriesCut = true;
        return;
    }
    ChooserEntry& e = entries[index][w.entryCount++];
    snprintf(e.name, sizeof e.name, "%s", name);
    e.directory = directory;
}
}  // namespace

bool ryChooserLoad(ConsoleWindow& w, int index, const char* path) {
    if (index < 0 || index >= WINDOW_STACK_MAX) return false;
    char resolved[PATH_MAX];
    // The folder is resolved and opened before the window changes, so a failure leaves the window
    // as it was.
    if (!realpath(path, resolved)) return false;
    DIR* dir = opendir(resolved);
    if (!dir) return false;
    snprintf(w.directory, sizeof w.directory, "%s", resolved);
    w.entryCount = 0;
    w.entriesCut = false;
    w.selected = 0;
    w.listTop = 0;
    if (strcmp(resolved, "/") != 0) addEntry(w, index, "..", true);
    while (dirent* e = readdir(dir)) {
        const char* name = e->d_name;
        // A leading dot drops hidden names and also the "." and ".." that readdir returns; ".." is
        // added on its own above. Names too long for an entry are skipped rather than cut.
        if (name[0] == '.' || strlen(name) >= sizeof entries[0][0].name) continue;
        struct stat st;
        // With flags 0, fstatat follows links, so a link to a folder is listed as a folder. An
        // entry that can't be examined is left out.
        if (fstatat(dirfd(dir), name, &st, 0) != 0) continue;
        if (S_ISDIR(st.st_mode))
            addEntry(w, index, name, true);
        else if (S_ISREG(st.st_mode) && hasTxtExtension(name))
            addEntry(w, index, name, false);
    }
    closedir(dir);
    std::sort(entries[index], entries[index] + w.entryCount, entryBefore);
    return true;
}

const ChooserEntry& ryChooserEntry(int index, int entry) { return entries[index][entry]; }

// With duplicate names the last match wins; with no match the selection stays where it was.
void ryChooserSelectName(ConsoleWindow& w, int index, const char* name) {
    for (int i = 0; i < w.entryCount; ++i)
        if (strcmp(entries[index][i].name, name) == 0) w.selected = i;
}

void ryChooserJoin(char* out, size_t size, const char* folder, const char* name) {
    if (name[0] == '/')
        snprintf(out, size, "%s", name);
    else if (strcmp(folder, "/") == 0)
        snprintf(out, size, "/%s", name);
    else
        snprintf(out, size, "%s/%s", folder, name);
}

bool ryChooserTypedPath(const ConsoleWindow& w, char* path, size_t size) {
    // Room is kept for the default extension.
    ryChooserJoin(path, size - 4, w.directory, w.chooserName.text);
    struct stat st;
    if (stat(path, &st) == 0) return S_ISDIR(st.st_mode);
    // The default extension, as for a name typed without one.
    const char* slash = strrchr(path, '/');
    if (!strchr(slash ? slash : path, '.')) {
        strcat(path, ".txt");
        // When the extended name doesn't exist either, the four added characters are removed, so
        // the path stays as typed.
        if (stat(path, &st) != 0) path[strlen(path) - 4] = 0;
    }
    return false;
}

ChooserFile ryChooserFile(const char* path, char (&full)[PATH_MAX]) {
    struct stat st;
    if (!realpath(path, full) || stat(full, &st) != 0 || !S_ISREG(st.st_mode)) return ChooserFile::NotFound;
    // The length is checked on the resolved path, since that path is what goes into the File box.
    if (strlen(full) > INFO_CHAT_FILE_MAX) return ChooserFile::TooLong;
    return ChooserFile::Taken;
}
