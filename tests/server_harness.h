// Runs the real server binary in a scratch working directory and collects
// what it printed and how it ended.
#ifndef QM_TESTS_SERVER_HARNESS_H
#define QM_TESTS_SERVER_HARNESS_H

#include <string>
#include <vector>

struct ServerRun {
    std::string out;   // standard output
    std::string err;   // standard error
    int exitCode = -1; // the process's exit status, or -1 when it was killed
    bool timedOut = false;
};

// A fresh empty directory under the test temp directory, removed by the caller
// with removeTree when done.
std::string makeScratchDir();
void removeTree(const std::string& dir);
void writeFile(const std::string& path, const std::string& content);

// A scratch directory that lives as long as the object.
class TempDir {
public:
    TempDir() : dir(makeScratchDir()) {}
    ~TempDir() { removeTree(dir); }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& path() const { return dir; }
    std::string file(const std::string& name) const { return dir + "/" + name; }

private:
    std::string dir;
};

// Starts the server in workDir with standard input from stdinText (empty: at
// end of file at once) and waits at most timeoutMs for it to end.
ServerRun runServer(const std::string& workDir, const std::vector<std::string>& args = {},
                    const std::string& stdinText = "", int timeoutMs = 10000);

#endif
