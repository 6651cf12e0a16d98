#pragma once
// The web content processes WebKit started for this program: the processes named so by the
// kernel that descend from this one (the sandbox puts launchers in between).
#include <sys/types.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace orvel_test {

inline std::vector<pid_t> own_web_processes() {
    std::map<pid_t, std::pair<pid_t, std::string>> table;  // pid: parent, name
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream stat(entry.path() / "stat");
        std::string line;
        if (!std::getline(stat, line)) continue;
        const auto open = line.find('('), close = line.rfind(')');
        if (open == std::string::npos || close == std::string::npos) continue;
        std::istringstream rest(line.substr(close + 2));
        char state = 0;
        pid_t parent = 0;
        rest >> state >> parent;
        table[std::stoi(name)] = {parent, line.substr(open + 1, close - open - 1)};
    }
    std::vector<pid_t> found;
    for (const auto& [pid, row] : table) {
        if (row.second != "WebKitWebProces") continue;
        for (pid_t up = row.first; up > 1 && table.contains(up); up = table[up].first) {
            if (up == ::getpid()) {
                found.push_back(pid);
                break;
            }
        }
    }
    return found;
}

}  // namespace orvel_test
