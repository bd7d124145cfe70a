// The console: every message Brisonel prints goes through say() or say_failure(), which
// collect the output in large pieces and remember what the end of the run needs (the last
// byte written, whether a failure was reported).
#ifndef BRISONEL_CONSOLE_H
#define BRISONEL_CONSOLE_H

#include <cstdint>
#include <string>
#include <string_view>

// Prints a printf-style message to standard output (formatted by vsnprintf). Never fails
// the run.
void say(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Prints `text` as say("%-*s", width, text) would (a NUL in it printed too), without
// formatting it or copying a long one.
void say_text(const std::string& text, size_t width = 0);
// As say(), for a message that reports a failure of the command line or the output: the run
// then ends with kExitFailure.
void say_failure(const char* format, ...) __attribute__((format(printf, 1, 2)));

// With --json the console's own lines are not printed (a failure still counts for the exit
// status): standard output holds only the objects say_json prints.
void set_json_output(bool on);
extern bool g_json_output;  // set only by set_json_output
inline bool json_output() { return g_json_output; }
// Prints one JSON object as a line of its own (the line break added).
void say_json(std::string_view object);

// Progress for people: where standard error is a terminal and the run has gone on for more
// than a second, one status line there (files read, forks found, sounds written and their
// bytes, the current input), rewritten at most ten times a second and erased before
// anything else is printed to the terminal and before the run ends. Never elsewhere.
void progress_start();
void progress_file(const std::string& shown);
void progress_fork();
void progress_sound(uint64_t bytes);
// How many forks (and Beatnik files) the run has walked so far, progress line or not.
uint64_t forks_walked();

// Writes "brisonel: ", the printf-style message and a line break to standard error: why a
// file gave nothing, or the system's reason for a failure the report names. Standard output
// is handed what it holds first, so that a terminal shows the two in order. Never fails the
// run.
void say_note(const char* format, ...) __attribute__((format(printf, 1, 2)));

// The lines a verbose listing prints for each resource type, resource, sound command and
// sound, written exactly as say() would write them with the formats shown, but without
// reading a format: a listing of millions of resources is mostly these lines. As with %s, a
// type or name ends at its first zero byte; a type is shown up to 255 bytes, a name up to
// `name_len` bytes (at most 510, a Mac name in UTF-8). With `id`, the resource line shows it;
// with `utf8`, the name is UTF-8 and its column is counted in characters, not bytes.
//   say_type_line:      "\n  Resource type: %s;  Items: %d"
//   say_resource_line:  "\n    %d. Name: %-30s  Data at offset %08llx"
//               or:     "\n    %d. Name: %-30s  ID %d  Data at offset %08llx"
//   say_command_line:   "\n      Command: %04X"
//   say_sound_location: "        %08llx - %08llx at %uhz"
void say_type_line(const char* type, int16_t items);
void say_resource_line(int16_t index, const char* name, size_t name_len, uint64_t offset,
                       const int16_t* id = nullptr, bool utf8 = false);
void say_command_line(uint16_t code);
void say_sound_location(uint64_t start, uint64_t end, unsigned rate);

// Where standard output is a terminal, hands it everything printed so far, the unfinished
// line too; before work that can take long. Elsewhere output keeps collecting in large pieces.
void sync_console();

// Writes out what was printed and not yet sent; safe in a signal handler.
void flush_console_on_interrupt();

// Replaces, in place, each control byte (0x01-0x1F and 0x7F) of the `len` bytes of text from
// a fork or a file name by '?', so that it reaches the terminal as a mark, not a command.
void make_printable(char* text, size_t len);
// A copy of `text` (a path, a file name, an argument: UTF-8, or bytes) with each control byte,
// NUL too, and each C1 control character of UTF-8 (U+0080-U+009F, two bytes) replaced by '?'.
std::string printable(const std::string& text);

// Ends the console output: writes a line break if the last byte written was not one, flushes,
// and returns kExitFailure if say_failure() was called or writing standard output failed,
// else kExitOk. A failed write (but for a closed pipe) gets one line on standard error.
int finish_output();

// Sends console output to `sink` instead of standard output (nullptr restores it), and clears
// the remembered state. For tests that check the printed report in-process.
void capture_output(std::string* sink);

#endif  // BRISONEL_CONSOLE_H
