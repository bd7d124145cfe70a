// The console: every message Brisonel prints goes through say() or say_failure(), which
// collect the output in large pieces and remember what the end of the run needs (the last
// byte written, whether a failure was reported).
#ifndef BRISONEL_CONSOLE_H
#define BRISONEL_CONSOLE_H

#include <string>

// Prints a printf-style message to standard output. Handles %s, %d, %u, %x and %X (flags
// '-' and '0', a width, a string precision, 'l') itself and anything else through
// vsnprintf. Never fails the run.
void say(const char* format, ...) __attribute__((format(printf, 1, 2)));
// As say(), for a message that reports a failure of the command line or the output: the run
// then ends with kExitFailure.
void say_failure(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Ends the console output: writes a line break if the last byte written was not one, flushes,
// and returns kExitFailure if say_failure() was called, else kExitOk.
int finish_output();

// Sends console output to `sink` instead of standard output (nullptr restores it), and clears
// the remembered state. For tests that check the printed report in-process.
void capture_output(std::string* sink);

#endif  // BRISONEL_CONSOLE_H
