// Another process of a multi-process test: a helper program that reads one
// command a line on standard input and answers one line on standard output.
#pragma once

#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

namespace kotest {

class PeerProcess {
public:
    // Runs <KO_TEST_BIN_DIR>/<program>, or fallback when the variable is unset.
    PeerProcess(const char *program, const std::string &fallback)
    {
        const char *dir = getenv("KO_TEST_BIN_DIR");
        const std::string exe = dir ? std::string(dir) + "/" + program : fallback;
        int in[2], out[2];
        if (pipe(in) != 0)
            return;
        if (pipe(out) != 0) {
            close(in[0]);
            close(in[1]);
            return;
        }
        pid_ = fork();
        if (pid_ == 0) {
            dup2(in[0], 0);
            dup2(out[1], 1);
            close(in[1]);
            close(out[0]);
            execl(exe.c_str(), program, (char *)nullptr);
            _exit(127);
        }
        close(in[0]);
        close(out[1]);
        to_ = fdopen(in[1], "w");
        from_ = fdopen(out[0], "r");
    }
    PeerProcess(const PeerProcess &) = delete;
    PeerProcess &operator=(const PeerProcess &) = delete;
    ~PeerProcess()
    {
        if (to_)
            fclose(to_);
        if (from_)
            fclose(from_);
        Kill();
    }

    // Sends one command and returns the answer line without its line end.
    std::string Do(const std::string &cmd)
    {
        if (!to_ || !from_)
            return "EOF";
        fprintf(to_, "%s\n", cmd.c_str());
        fflush(to_);
        char line[20000] = {};
        if (!fgets(line, sizeof line, from_))
            return "EOF";
        std::string s(line);
        while (!s.empty() && (s.back() == '\n' || s.back() == ' '))
            s.pop_back();
        return s;
    }

    // Sends one command and leaves its answer unread: for a command that
    // does not end while the test goes on (the peer is killed meanwhile).
    bool Send(const std::string &cmd)
    {
        if (!to_)
            return false;
        fprintf(to_, "%s\n", cmd.c_str());
        return fflush(to_) == 0;
    }

    void Kill()
    {
        if (pid_ <= 0)
            return;
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }

private:
    pid_t pid_ = -1;
    FILE *to_ = nullptr, *from_ = nullptr;
};

} // namespace kotest
