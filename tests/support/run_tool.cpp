#include "support/run_tool.h"

#include <poll.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>

ToolRun RunTool(const std::vector<std::string>& args, const std::string& cwd, uint64_t addressSpace) {
    ToolRun run;
    int pipeFds[2];
    int errFds[2];
    if (pipe(pipeFds) != 0) return run;
    if (pipe(errFds) != 0) {
        close(pipeFds[0]);
        close(pipeFds[1]);
        return run;
    }
    pid_t pid = fork();
    if (pid == 0) {
        close(pipeFds[0]);
        close(errFds[0]);
        dup2(pipeFds[1], STDOUT_FILENO);
        dup2(errFds[1], STDERR_FILENO);
        close(pipeFds[1]);
        close(errFds[1]);
        if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(125);
        setenv("NO_COLOR", "1", 1);
        if (addressSpace != 0) {
            const struct rlimit lim = {addressSpace, addressSpace};
            if (setrlimit(RLIMIT_AS, &lim) != 0) _exit(124);
        }
        std::vector<char*> argv;
        argv.push_back(const_cast<char*>(TVQ_BINARY));
        for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv(TVQ_BINARY, argv.data());
        _exit(126);
    }
    close(pipeFds[1]);
    close(errFds[1]);
    // Both pipes at once: a child that fills one while the other is read
    // would wait forever.
    pollfd fds[2] = {{pipeFds[0], POLLIN, 0}, {errFds[0], POLLIN, 0}};
    std::string* into[2] = {&run.Output, &run.Errors};
    int open = 2;
    char buf[65536];
    while (open > 0) {
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0) continue;
            const ssize_t n = read(fds[i].fd, buf, sizeof(buf));
            if (n > 0) {
                into[i]->append(buf, static_cast<size_t>(n));
                continue;
            }
            close(fds[i].fd);
            fds[i].fd = -1;
            --open;
        }
    }
    int status = 0;
    waitpid(pid, &status, 0);
    run.Status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}

std::string MakeTempDir() {
    const char* base = std::getenv("TMPDIR");
    std::string tmpl = std::string(base != nullptr && base[0] != '\0' ? base : "/tmp") + "/tvq-test-XXXXXX";
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    if (mkdtemp(buf.data()) == nullptr) return std::string();
    return std::string(buf.data());
}

bool WriteFileBytes(const std::string& path, const std::vector<uint8_t>& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return static_cast<bool>(out);
}

std::vector<uint8_t> ReadFileBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::string ReadFileText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}
