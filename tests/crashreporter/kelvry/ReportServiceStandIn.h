/*
 * Runs a Python child process as the service and reads its records back. start() must succeed
 * before base() gives a usable address, because the port comes from the child. posts() parses the
 * record file afresh on each call, so later calls also see later posts. Results gathers what the
 * uploaders hand to their callback, in order of arrival.
 */
#pragma once

// The loopback stand-in of the report service (report_service.py prints its port and records every
// post as one JSON line) and a recorder of upload results, shared by the report tests.

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include <nlohmann/json.hpp>

#include "crashreporter/kelvry/KelvryMgr.h"

namespace kelvrytest {

using Vey::Kelvry::ReportResult;

class StandIn {
public:
    explicit StandIn(const std::string& record) : mRecord(record) {}
    ~StandIn() {
        if (mPid > 0) {
            ::kill(mPid, SIGTERM);
            int status = 0;
            ::waitpid(mPid, &status, 0);
        }
    }
    bool start() {
        int out[2];
        if (::pipe(out) != 0) {
            return false;
        }
        const std::string script =
            std::string(VEY_TEST_SOURCE_DIR) + "/tests/crashreporter/kelvry/report_service.py";
        mPid = ::fork();
        if (mPid == 0) {
            ::dup2(out[1], 1);
            ::close(out[0]);
            ::close(out[1]);
            ::execl("/usr/bin/python3", "python3", script.c_str(), mRecord.c_str(),
                    static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(out[1]);
        std::string line;
        char c = 0;
        // This blocks until the child prints its port. The parent has closed its own write end, so
        // a child that exits early (127 when python3 cannot be run) ends the read; the line stays
        // empty, atoi gives 0 and start() returns false.
        while (::read(out[0], &c, 1) == 1 && c != '\n' && line.size() < 16) {
            line.push_back(c);
        }
        ::close(out[0]);
        mPort = std::atoi(line.c_str());
        return mPid > 0 && mPort > 0;
    }
    std::string base(const char* path) const { return "http://127.0.0.1:" + std::to_string(mPort) + path; }
    std::vector<nlohmann::json> posts() const {
        std::vector<nlohmann::json> out;
        std::ifstream in(mRecord);
        for (std::string line; std::getline(in, line);) {
            out.push_back(nlohmann::json::parse(line));
        }
        return out;
    }

private:
    std::string mRecord;
    pid_t mPid = -1;
    int mPort = 0;
};

struct Results {
    std::vector<ReportResult> all;
    static void callback(const ReportResult* result, void* data) {
        // The user data must be a Results that outlives every manager configured with it.
        static_cast<Results*>(data)->all.push_back(*result);
    }
};

} // namespace kelvrytest
