#pragma once

#include <string>
#include <vector>

// What the benchmark runner's command line asks for.
struct BenchOptions
{
    std::string tool = MORVANE_TOOL_PATH;
    std::string standin = MORVANE_STANDIN_PATH;
    std::string self;
    std::string bsqldb = "bsqldb";
    int repeat = 5;                     // scaled down for the large cases
    bool dbccOnly = false;              // only the DBCC messages case
    bool liveOnly = false;              // only the window's query, cancel, several servers
    bool enrichOnly = false;            // only the enrichment case
    bool tlsOnly = false;               // only the logins with certificate checks
    bool recordOnly = false;            // only the recorder and the history
    int recordServers = 50;
    int recordSeconds = 120;
    int recordIncidents = 100000;
    int recordCapMegabytes = 100;
    bool startupOnly = false;           // only the start-up of the command
    int startupRuns = 50;
    bool metricsOnly = false;           // only the recorder's sampling and scrape
    bool deadlocksOnly = false;         // only the read of the system_health session
    bool plansOnly = false;             // only the execution plan tab and the lock query's batches
    int metricsServers = 100;
    int metricsSeconds = 60;
    bool teamOnly = false;              // only the team's history in PostgreSQL
    int teamServers = 1000;
    int teamPerServerDay = 20;
    std::vector<int> sizes = {10, 1000, 10000, 50000};
};

// Reads argv[1..] into `o`; false on an unknown or incomplete option.
bool parseBenchOptions(int argc, char **argv, BenchOptions *o);
// Prints the usage on stderr; returns the exit status 2.
int benchUsage();
