/*
 * Parses the runner's command line into BenchOptions. Parsing starts from the struct's defaults
 * and overrides only the options that are given. benchUsage prints the accepted forms when parsing
 * fails.
 */
#include "benchoptions.h"

#include <QString>
#include <QStringList>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

bool parseBenchOptions(int argc, char **argv, BenchOptions *o)
{
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        // hasValue guards each option that takes the next argument. A valued option given as the
        // last argument falls through to the final else and fails the parse.
        const bool hasValue = i + 1 < argc;
        if (a == "--repeat" && hasValue) {
            // atoi yields 0 for text that is not a number, and std::max clamps the result.
            // --repeat x becomes 1; seconds clamp to at least 10, server and run counts to at
            // least 1, and the cap and incident counts to at least 0.
            o->repeat = std::max(1, std::atoi(argv[++i]));
        } else if (a == "--sizes" && hasValue) {
            // --sizes replaces the default list instead of appending to it. Each comma-separated
            // piece goes through toInt, so "10,,50" adds a 0.
            o->sizes.clear();
            for (const QString &s : QString::fromLocal8Bit(argv[++i]).split(QLatin1Char(',')))
                o->sizes.push_back(s.toInt());
        } else if (a == "--dbcc-only") {
            o->dbccOnly = true;
        } else if (a == "--live-only") {
            o->liveOnly = true;
        } else if (a == "--enrich-only") {
            o->enrichOnly = true;
        } else if (a == "--tls-only") {
            o->tlsOnly = true;
        } else if (a == "--record-only") {
            o->recordOnly = true;
        } else if (a == "--record-servers" && hasValue) {
            o->recordServers = std::max(1, std::atoi(argv[++i]));
        } else if (a == "--record-seconds" && hasValue) {
            o->recordSeconds = std::max(10, std::atoi(argv[++i]));
        } else if (a == "--record-cap-mb" && hasValue) {
            o->recordCapMegabytes = std::max(0, std::atoi(argv[++i]));
        } else if (a == "--record-incidents" && hasValue) {
            o->recordIncidents = std::max(0, std::atoi(argv[++i]));
        } else if (a == "--startup-only") {
            o->startupOnly = true;
        } else if (a == "--startup-runs" && hasValue) {
            o->startupRuns = std::max(1, std::atoi(argv[++i]));
        } else if (a == "--team-only") {
            o->teamOnly = true;
        } else if (a == "--team-servers" && hasValue) {
            o->teamServers = std::max(1, std::atoi(argv[++i]));
        } else if (a == "--team-incidents-per-day" && hasValue) {
            o->teamPerServerDay = std::max(1, std::atoi(argv[++i]));
        } else if (a == "--metrics-only") {
            o->metricsOnly = true;
        } else if (a == "--deadlocks-only") {
            o->deadlocksOnly = true;
        } else if (a == "--plans-only") {
            o->plansOnly = true;
        } else if (a == "--metrics-servers" && hasValue) {
            o->metricsServers = std::max(1, std::atoi(argv[++i]));
        } else if (a == "--metrics-seconds" && hasValue) {
            o->metricsSeconds = std::max(10, std::atoi(argv[++i]));
        } else if (a == "--tool" && hasValue) {
            o->tool = argv[++i];
        } else if (a == "--standin" && hasValue) {
            o->standin = argv[++i];
        } else {
            // Any unknown argument rejects the whole command line.
            return false;
        }
    }
    return true;
}

int benchUsage()
{
    std::fputs("usage: morvane-bench [--repeat N] [--sizes 10,1000,...]\n"
               "                    [--dbcc-only | --live-only | --enrich-only | --tls-only | --record-only | --metrics-only |\n"
               "                     --startup-only | --team-only | --deadlocks-only | --plans-only] [--startup-runs N]\n"
               "                    [--team-servers N] [--team-incidents-per-day N]\n"
               "                    [--record-servers N] [--record-seconds S] [--record-incidents N] [--record-cap-mb N]\n"
               "                    [--metrics-servers N] [--metrics-seconds S] [--tool PATH] [--standin PATH]\n",
               stderr);
    return 2;
}
