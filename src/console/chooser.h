// The file chooser's folder list and the checks of the path it leads to:
// the console's only filesystem code. The dialog around it (keys, mouse,
// drawing, boxes) is the console's; this module only lists, resolves and
// answers what a path is.
#pragma once
#include <climits>
#include <cstddef>
#include <cstdint>

#include "console/dialogs.h"

constexpr int CHOOSER_MAX_ENTRIES = 200;

struct ChooserEntry {
    char name[256];
    bool directory;
};

// Lists the sub-folders and text files (*.txt, any case) of the folder at
// `path` for the chooser window `w` at stack slot `index`: the folder's
// resolved path, ".." first unless at the root, then folders, then files,
// each by name without regard to case, hidden names left out, the first
// entry selected. False, the window as it was, when the folder can't be read.
bool ryChooserLoad(ConsoleWindow& w, int index, const char* path);
// Entry `entry` of the list in stack slot `index`.
const ChooserEntry& ryChooserEntry(int index, int entry);
// Selects the entry called `name` when it is listed.
void ryChooserSelectName(ConsoleWindow& w, int index, const char* name);
// `name` in `folder`; a name from the root stands as it is.
void ryChooserJoin(char* out, size_t size, const char* folder, const char* name);
// The path of the name typed in the window, in its folder; a missing name
// without an extension takes ".txt" when that one exists. True when the path
// is a folder.
bool ryChooserTypedPath(const ConsoleWindow& w, char* path, size_t size);

enum class ChooserFile : uint8_t { Taken, NotFound, TooLong };
// A file the operator chose: Taken with its full path in `full` (short enough
// for the File box), or why it can't be.
ChooserFile ryChooserFile(const char* path, char (&full)[PATH_MAX]);
