// The subcommands of morvek-cli. Each one takes its own argument vector, with
// argv[0] the command's name ("decode"), and returns the process exit status:
// 0 for success, 1 when the work failed, 2 for a usage error. Messages go to
// standard error, prefixed with "morvek-cli <command>: ". Each command reads
// its options through one CommandLine (CommandLine.h).
//
// A new command is declared here, defined in its own source file and entered
// in the table in main.cpp.
#pragma once

#include <string>

namespace morvek {
class RegisterModel;
}

namespace morvek::cli {

// DecodeCommand.cpp: raw capture file in, log text out.
int runDecode(int argc, char** argv);

// ListCommand.cpp: the attached probes.
int runList(int argc, char** argv);
// CaptureCommand.cpp: a live capture.
int runCapture(int argc, char** argv);

// EventCommands.cpp: a raw capture's bus statistics, and its conversion to VCD.
int runStats(int argc, char** argv);
int runConvert(int argc, char** argv);

// DevicesCommand.cpp: the devices a raw capture shows.
int runDevices(int argc, char** argv);
// RegsCommand.cpp: the register map of each of them.
int runRegs(int argc, char** argv);
// The table `regs` prints, of a model whose times count at `sampleRate`
// (capture --regs prints it at the end).
std::string registerMapTable(const RegisterModel& model, double sampleRate);

} // namespace morvek::cli
