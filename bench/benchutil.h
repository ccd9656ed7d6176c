#pragma once

#include <QString>

#include <map>
#include <string>
#include <vector>

// What the runner's measurements share: what every case needs to start its programs,
// starting a program and timing it, medians, printing a line at once.

// One run of the runner: the programs, the login every generated scenario holds, the
// folder for scenarios and the environment the tool runs in.
struct BenchSetup
{
    std::string tool;    // morvane
    std::string standin; // morvane-standin
    std::string self;    // this runner, for its children
    int repeat = 5;
    QString dir;         // for the generated scenarios
    QString password;    // of the login "sa" in them
    std::map<std::string, std::string> toolEnv;
};

struct RunResult
{
    int status = -1;
    double ms = 0;
    double cpuMs = 0; // user + system
    long maxRssKb = 0;
    std::string out;
};

// Runs `argv` with `env` added to the environment; stdin from `inputFile` (or
// /dev/null), stdout captured when `capture`, else to /dev/null; stderr to /dev/null
// unless `showErrors`.
RunResult runProcess(const std::vector<std::string> &argv, const std::map<std::string, std::string> &env,
                     const std::string &inputFile, bool capture, bool showErrors = false);

double median(std::vector<double> v);

// Reads `key=value` from a child's line; -1 when absent.
double field(const std::string &line, const std::string &key);

QString fmt(double v, int decimals = 1);
// Milliseconds with as many decimals as they deserve.
QString ms(double v);

void print(const QString &line);
