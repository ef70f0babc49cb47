/* An Xvfb server of the test program's own on a free display (Xvfb picks
 * it and writes it to a pipe), and GTK opened on it. */
#ifndef QVL_XVFB_ENV_H
#define QVL_XVFB_ENV_H

#include <gtk/gtk.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

class XvfbEnvironment : public ::testing::Environment {
public:
    void SetUp() override
    {
        int fds[2];
        ASSERT_EQ(0, pipe(fds));
        pid_ = fork();
        ASSERT_GE(pid_, 0);
        if (pid_ == 0) {
            close(fds[0]);
            std::string fd = std::to_string(fds[1]);
            execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "1024x768x24", "-nolisten", "tcp",
                   "-noreset", static_cast<char *>(nullptr));
            _exit(127);
        }
        close(fds[1]);
        char buff[32] = {};
        ssize_t n = 0, got;
        while (n < static_cast<ssize_t>(sizeof buff) - 1 && (got = read(fds[0], buff + n, sizeof buff - 1 - n)) > 0) {
            n += got;
            if (buff[n - 1] == '\n')
                break;
        }
        close(fds[0]);
        ASSERT_GT(n, 0) << "Xvfb (package xvfb) did not start";
        display_ = ":" + std::string(buff, buff[n - 1] == '\n' ? n - 1 : n);
        setenv("DISPLAY", display_.c_str(), 1);
        unsetenv("WAYLAND_DISPLAY");
        setenv("GDK_BACKEND", "x11", 1);
        setenv("NO_AT_BRIDGE", "1", 1);
        setenv("GTK_A11Y", "none", 1);
        /* No session bus: the tray is its status icon, and nothing asks a
         * desktop's services. */
        unsetenv("DBUS_SESSION_BUS_ADDRESS");
        ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "no display " << display_;
    }
    void TearDown() override
    {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
    }
    const std::string &Display() const { return display_; }

private:
    pid_t pid_ = -1;
    std::string display_;
};

#endif
