// Files and folders for tests that work on disk: whole-file reads and
// writes, and a temporary folder to work in.
//
//   TempFolder folder;
//   ASSERT_TRUE(folder.enter("zubrecords"));  // /tmp/zubrecords.XXXXXX, now the current folder
//   writeFile("a.txt", "alpha\n");
//   ...
//   ASSERT_TRUE(folder.leave());              // back where the test started
//   folder.remove();
#pragma once
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

// The whole file, or nothing when it cannot be read.
inline std::string readFile(const std::string& name) {
    std::ifstream f(name, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}
// Creates or replaces the file with exactly these bytes.
inline void writeFile(const std::string& name, const std::string& bytes) {
    std::ofstream(name, std::ios::binary) << bytes;
}
inline bool fileExists(const std::string& name) { return std::filesystem::exists(name); }

class TempFolder {
public:
    // Makes a fresh folder /tmp/<prefix>.XXXXXX.
    bool make(const std::string& prefix) {
        std::string pattern = "/tmp/" + prefix + ".XXXXXX";
        if (!mkdtemp(pattern.data())) return false;
        path_ = pattern;
        return true;
    }
    // Makes one and works in it; leave() goes back.
    bool enter(const std::string& prefix) {
        char cwd[4096];
        if (!getcwd(cwd, sizeof cwd)) return false;
        previous_ = cwd;
        return make(prefix) && chdir(path_.c_str()) == 0;
    }
    bool leave() { return previous_.empty() || chdir(previous_.c_str()) == 0; }
    // The folder and all it holds.
    void remove() {
        if (!path_.empty()) std::system(("rm -rf " + path_).c_str());
    }
    const std::string& path() const { return path_; }

private:
    std::string path_;
    std::string previous_;
};

// A file in /tmp with this content, removed when the object ends.
class ContentFile {
public:
    explicit ContentFile(const std::string& content) {
        char pattern[] = "/tmp/zubcontent.XXXXXX";
        int fd = mkstemp(pattern);
        path_ = pattern;
        if (fd < 0) return;
        written_ = write(fd, content.data(), content.size()) == static_cast<ssize_t>(content.size());
        ::close(fd);
    }
    ~ContentFile() { std::remove(path_.c_str()); }
    const std::string& path() const { return path_; }
    // Whether the content is all there.
    bool written() const { return written_; }

private:
    std::string path_;
    bool written_ = false;
};
