#include "procfs.hpp"

#include <dirent.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

namespace procfs {
namespace {

std::string procPath(pid_t pid, const char* file) {
    std::string path = "/proc/";
    path += std::to_string(pid);
    path += '/';
    path += file;
    return path;
}

// The value in KiB of the line of /proc/PID/status that begins with key.
long statusKb(pid_t pid, const std::string& key) {
    std::ifstream status(procPath(pid, "status"));
    std::string word;
    while (status >> word) {
        if (word == key) {
            long kb = -1;
            status >> kb;
            return kb;
        }
        status.ignore(4096, '\n');
    }
    return -1;
}

}  // namespace

long openDescriptors(pid_t pid) {
    const std::string path = procPath(pid, "fd");
    DIR* dir = opendir(path.c_str());
    if (dir == nullptr) return -1;
    long count = 0;
    while (const dirent* entry = readdir(dir)) {
        if (entry->d_name[0] != '.') ++count;
    }
    closedir(dir);
    return count;
}

long residentKb(pid_t pid) {
    return statusKb(pid, "VmRSS:");
}

long addressSpaceKb(pid_t pid) {
    return statusKb(pid, "VmSize:");
}

char processState(pid_t pid) {
    std::ifstream stat(procPath(pid, "stat"));
    const std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // "PID (COMM) STATE ...": the command may hold spaces and parentheses,
    // so the state is found after the last parenthesis.
    const std::size_t close = text.rfind(')');
    if (close == std::string::npos || close + 2 >= text.size()) return '\0';
    return text[close + 2];
}

long currentSyscall(pid_t pid) {
    // "running" while it runs, which reads as no number; "-1 SP PC" when it is
    // blocked outside a call.
    std::ifstream syscall(procPath(pid, "syscall"));
    long number = -1;
    return syscall >> number ? number : -1;
}

long descriptorFlags(pid_t pid, int fd) {
    std::ifstream info(procPath(pid, ("fdinfo/" + std::to_string(fd)).c_str()));
    std::string key;
    while (info >> key) {
        if (key == "flags:") {
            long flags = -1;
            info >> std::oct >> flags;
            return flags;
        }
        info.ignore(4096, '\n');
    }
    return -1;
}

double cpuSeconds(pid_t pid) {
    std::ifstream stat(procPath(pid, "stat"));
    const std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // After "PID (COMM)": the state, then fields 4 to 13, then utime and
    // stime (fields 14 and 15) in clock ticks.
    const std::size_t close = text.rfind(')');
    if (close == std::string::npos) return -1;
    std::istringstream fields(text.substr(close + 2));
    std::string skipped;
    for (int field = 3; field < 14; ++field) fields >> skipped;
    long user = 0;
    long kernel = 0;
    if (!(fields >> user >> kernel)) return -1;
    return static_cast<double>(user + kernel) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

}  // namespace procfs
