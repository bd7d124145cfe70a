// Nothing a user made is lost, end to end: overwriting never replaces a run's own output,
// runs at once never mix their sounds, interrupts leave no partial file, a failing console is
// reported, a terminal sees each line as it is printed, and names from a fork can't smuggle
// control characters into file names or onto the terminal.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <set>

#include "common.h"
#include "fork_builder.h"
#include "run_tool.h"
#include "wrappers.h"

namespace {

Bytes fork_of(const std::vector<std::pair<std::string, Bytes>>& sounds) {
  ForkDesc d;
  int16_t id = 128;
  for (const auto& [name, samples] : sounds)
    d.resources.push_back({"snd ", id++, true, name, simple_snd(samples)});
  return build_fork(d);
}

const Bytes kOne = tone(300, 5), kTwo = tone(310, 6), kThree = tone(320, 7), kFour = tone(330, 8);
const Bytes kOld = {'o', 'l', 'd'};

// Two forks both holding sounds named "Bubbles", the first one twice.
void set_up_bubbles() {
  ASSERT_TRUE(write_file("A.RSC", fork_of({{"Bubbles", kOne}, {"Bubbles", kTwo}})));
  ASSERT_TRUE(write_file("B.RSC", fork_of({{"Bubbles", kThree}, {"Pop", kFour}})));
}

TEST(Overwrite, NeverReplacesTheRunsOwnOutput) {
  const struct {
    const char* name;
    std::vector<std::string> args;
    std::map<std::string, Bytes> want;  // besides the inputs
  } cases[] = {
      {"long names",
       {"-O", "A.RSC", "B.RSC"},
       {{"Bubbles.WAV", wav_file(kOne, 22050)},
        {"Bubbles.1.WAV", wav_file(kTwo, 22050)},
        {"Bubbles.2.WAV", wav_file(kThree, 22050)},
        {"Pop.WAV", wav_file(kFour, 22050)}}},
      {"short names",
       {"-S", "-O", "A.RSC", "B.RSC"},
       {{"A.WAV", wav_file(kOne, 22050)},
        {"A01.WAV", wav_file(kTwo, 22050)},
        {"B.WAV", wav_file(kThree, 22050)},
        {"B01.WAV", wav_file(kFour, 22050)}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedTempDir dir;
    set_up_bubbles();
    // A file from before the run is replaced, by the first sound of its name.
    const std::string first = c.want.begin()->first;
    ASSERT_TRUE(write_file(c.want.begin()->first == "A.WAV" ? "A.WAV" : "Bubbles.WAV", kOld));
    std::map<std::string, Bytes> want = c.want;
    want["A.RSC"] = fork_of({{"Bubbles", kOne}, {"Bubbles", kTwo}});
    want["B.RSC"] = fork_of({{"Bubbles", kThree}, {"Pop", kFour}});
    for (int run = 1; run <= 2; ++run) {  // the second run rewrites exactly the same files
      SCOPED_TRACE(run);
      ToolResult r = run_tool(BRISONEL_EXE, c.args);
      EXPECT_EQ(0, r.status);
      EXPECT_TRUE(same_files(want, directory_snapshot()));
    }
  }
}

// Every file in the directory but the inputs holds one whole sound of `sounds`, each under
// its own name or in TEMPWAV.$$$.
void expect_whole_sounds(const std::map<std::string, Bytes>& inputs,
                         const std::vector<Bytes>& sounds) {
  for (const auto& [name, bytes] : directory_snapshot()) {
    if (inputs.count(name)) continue;
    SCOPED_TRACE(name);
    EXPECT_TRUE(name.size() > 4 &&
                (name.substr(name.size() - 4) == ".WAV" || name == "TEMPWAV.$$$"));
    bool whole = false;
    for (const Bytes& s : sounds) whole = whole || bytes == wav_file(s, 22050);
    EXPECT_TRUE(whole) << bytes.size() << " bytes";
  }
}

TEST(RunsAtOnce, NeverMixTheirSounds) {
  // Sounds large enough to overlap in time, several of one name.
  const std::vector<Bytes> sounds = {tone(200000, 5), tone(200001, 6), tone(200002, 7)};
  const Bytes fork = fork_of({{"Bubbles", sounds[0]}, {"Bubbles", sounds[1]}, {"Pop", sounds[2]}});
  for (const std::vector<std::string>& switches :
       std::vector<std::vector<std::string>>{{}, {"-O"}, {"-S"}, {"-S", "-O"}}) {
    for (int runs : {2, 3}) {
      std::string label = std::to_string(runs) + " runs";
      for (const std::string& s : switches) label += " " + s;
      SCOPED_TRACE(label);
      ScopedTempDir dir;
      const std::map<std::string, Bytes> inputs = {{"A.RSC", fork}, {"B.RSC", fork}};
      for (const auto& [name, bytes] : inputs) ASSERT_TRUE(write_file(name, bytes));
      std::vector<std::string> args = switches;
      args.insert(args.end(), {"A.RSC", "B.RSC", "A.RSC"});
      RunOptions quiet;
      quiet.stdout_path = "/dev/null";
      std::vector<ToolProcess> started;
      for (int k = 0; k < runs; ++k) started.push_back(start_tool(BRISONEL_EXE, args, quiet));
      for (ToolProcess& p : started) {
        ToolResult r = finish_tool(p);
        EXPECT_TRUE(r.status == 0 || r.status == 2) << r.status << r.err;
      }
      expect_whole_sounds(inputs, sounds);
      for (const auto& [name, bytes] : directory_snapshot())
        EXPECT_EQ(std::string::npos, name.find("TEMPWAV-")) << name;
    }
  }
}

// Runs that share a folder lose no sound: a numbered name another run took between the
// search and the rename sends the sound on to the next free one.
TEST(RunsAtOnce, EverySoundIsPlaced) {
  std::vector<std::pair<std::string, Bytes>> named;
  for (int k = 0; k < 40; ++k) named.push_back({"Beep", tone(60 + k, 3)});
  const Bytes fork = fork_of(named);
  for (const std::vector<std::string>& switches :
       std::vector<std::vector<std::string>>{{}, {"-V"}, {"-S"}}) {
    SCOPED_TRACE(switches.empty() ? "plain" : switches[0]);
    ScopedTempDir dir;
    ASSERT_TRUE(write_file("B.RSC", fork));
    std::vector<std::string> args = switches;
    args.push_back("B.RSC");
    RunOptions quiet;
    quiet.stdout_path = "/dev/null";
    std::vector<ToolProcess> started;
    for (int k = 0; k < 8; ++k) started.push_back(start_tool(BRISONEL_EXE, args, quiet));
    for (ToolProcess& p : started) {
      ToolResult r = finish_tool(p);
      EXPECT_EQ(0, r.status) << r.err;
    }
    const auto files = directory_snapshot();
    EXPECT_EQ(1u + 8 * 40, files.size());
    std::map<Bytes, int> copies;  // each sound's WAV, 8 times
    for (const auto& [name, bytes] : files)
      if (name != "B.RSC") ++copies[bytes];
    EXPECT_EQ(40u, copies.size());
    for (const auto& [bytes, n] : copies) EXPECT_EQ(8, n);
  }
}

TEST(LeftOverTemporaryFile, NeitherAFifoNorALinkIsWrittenThrough) {
  ScopedTempDir dir;
  const Bytes fork = fork_of({{"Big", tone(100000, 3)}});
  ASSERT_TRUE(write_file("BIG.RSC", fork));
  ASSERT_EQ(0, mkfifo("TEMPWAV.$$$", 0600));
  ToolResult r = run_tool(BRISONEL_EXE, {"BIG.RSC"});
  EXPECT_EQ(std::string(kBanner) +
                "\nFile: BIG.RSC        Big                    Error opening output file.\n",
            r.out);
  EXPECT_EQ(2, r.status);
  ASSERT_EQ(0, unlink("TEMPWAV.$$$"));

  ASSERT_EQ(0, mkdir("away", 0700));
  ASSERT_TRUE(write_file("away/precious", kOld));
  ASSERT_EQ(0, link("away/precious", "TEMPWAV.$$$"));
  r = run_tool(BRISONEL_EXE, {"BIG.RSC"});
  EXPECT_EQ(0, r.status);
  Bytes kept;
  ASSERT_TRUE(read_file("away/precious", &kept));
  EXPECT_EQ(kOld, kept);
  // The left-over name is used up by the sound placed.
  EXPECT_EQ(0u, directory_snapshot().count("TEMPWAV.$$$"));
  EXPECT_TRUE(same_bytes(wav_file(tone(100000, 3), 22050), directory_snapshot()["Big.WAV"]));
}

TEST(Console, AFailedWriteIsReportedAndTheWorkDone) {
  ScopedTempDir dir;
  const Bytes fork = fork_of({{"Beep", kOne}});
  ASSERT_TRUE(write_file("B.RSC", fork));
  RunOptions full;
  full.stdout_path = "/dev/full";
  ToolResult r = run_tool(BRISONEL_EXE, {"-V", "B.RSC"}, full);
  EXPECT_EQ(2, r.status);
  EXPECT_EQ("brisonel: error writing standard output: No space left on device\n", r.err);
  EXPECT_TRUE(
      same_files({{"B.RSC", fork}, {"Beep.WAV", wav_file(kOne, 22050)}}, directory_snapshot()));

  // A reader that stopped reading: no word about it, but not a success either.
  ASSERT_EQ(0, unlink("Beep.WAV"));
  int closed[2];
  ASSERT_EQ(0, pipe(closed));
  close(closed[0]);
  RunOptions gone;
  gone.stdout_fd = closed[1];
  r = run_tool(BRISONEL_EXE, {"-V", "B.RSC"}, gone);
  close(closed[1]);
  EXPECT_EQ(2, r.status);
  EXPECT_EQ("", r.err);
  EXPECT_TRUE(
      same_files({{"B.RSC", fork}, {"Beep.WAV", wav_file(kOne, 22050)}}, directory_snapshot()));
}

// The tool on a pseudo-terminal: reads what it shows until `text` has appeared (or 20 s).
struct OnTerminal {
  int master = -1;
  pid_t pid = -1;
  std::string seen;

  OnTerminal(const std::string& exe, const std::vector<std::string>& args) {
    int slave = -1;
    if (openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) return;
    pid = fork();
    if (pid == 0) {
      setsid();
      dup2(slave, 1);
      dup2(slave, 2);
      close(master);
      std::vector<char*> argv = {const_cast<char*>(exe.c_str())};
      for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      execv(argv[0], argv.data());
      _exit(127);
    }
    close(slave);
  }
  ~OnTerminal() {
    if (master >= 0) close(master);
  }
  bool wait_for(const std::string& text) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (seen.find(text) == std::string::npos && std::chrono::steady_clock::now() < until) {
      pollfd p = {master, POLLIN, 0};
      if (poll(&p, 1, 100) <= 0) continue;
      char buf[4096];
      const ssize_t n = read(master, buf, sizeof buf);
      if (n <= 0) break;
      seen.append(buf, static_cast<size_t>(n));
    }
    return seen.find(text) != std::string::npos;
  }
  // Waits for the tool to end; the signal that ended it, or -1 for a normal exit.
  int end() {
    int status = 0;
    char buf[4096];
    while (read(master, buf, sizeof buf) > 0) {
    }
    waitpid(pid, &status, 0);
    return WIFSIGNALED(status) ? WTERMSIG(status) : -1;
  }
};

// The names in `dir`, without reading the files (the inputs here are large).
std::set<std::string> names_in(const char* dir) {
  std::set<std::string> names;
  if (DIR* d = opendir(dir)) {
    while (dirent* e = readdir(d))
      if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) names.insert(e->d_name);
    closedir(d);
  }
  return names;
}

// A sound large enough that its copy takes a while, in a sparse input: its header claims
// 512 MiB of samples, which would start where the map starts; the map moves past them.
void write_big_fork(const char* path) {
  const uint32_t length = 512u << 20;
  SndDesc s;
  s.commands = {{0x8051, 0, 0}};
  s.headers.resize(1);
  s.headers[0].override_length = true;
  s.headers[0].length = length;
  ForkDesc d;
  d.resources.push_back({"snd ", 1, true, "Big", build_snd(s)});
  Bytes fork = build_fork(d);
  const uint32_t map_at = read_be32(ByteView{fork.data(), fork.size()}, 4);
  const Bytes map(fork.begin() + map_at, fork.end());
  fork.resize(map_at);
  put_be32(fork, 4, map_at + length);
  int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(static_cast<ssize_t>(fork.size()), pwrite(fd, fork.data(), fork.size(), 0));
  ASSERT_EQ(static_cast<ssize_t>(map.size()),
            pwrite(fd, map.data(), map.size(), static_cast<off_t>(map_at) + length));
  close(fd);
}

TEST(Interrupts, LeaveNoPartialFileAndShowWhatWasPrinted) {
  const struct {
    const char* name;
    const char* exe;
    std::vector<std::string> args;
    bool old_there;
  } cases[] = {
      {"named temporary file", BRISONEL_NOUNNAMED_EXE, {"-V", "BIG.RSC"}, false},
      {"unnamed temporary file", BRISONEL_EXE, {"-V", "BIG.RSC"}, false},
      {"overwriting a file", BRISONEL_EXE, {"-V", "-O", "BIG.RSC"}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedTempDir dir;
    write_big_fork("BIG.RSC");
    if (c.old_there) {
      ASSERT_TRUE(write_file("Big.WAV", kOld));
    }
    OnTerminal t(c.exe, c.args);
    ASSERT_GT(t.pid, 0);
    // Each line reaches the terminal as it is printed, long before the copy ends.
    ASSERT_TRUE(t.wait_for("Writing Big.WAV (or BIG.WAV) at 22050hz.")) << t.seen;
    kill(t.pid, SIGSTOP);
    Bytes now;
    if (read_file("Big.WAV", &now) && now != kOld) {
      kill(t.pid, SIGCONT);
      t.end();
      GTEST_SKIP() << "the copy ended before the test could stop it";
    }
    kill(t.pid, SIGINT);
    kill(t.pid, SIGCONT);
    EXPECT_EQ(SIGINT, t.end());
    EXPECT_NE(std::string::npos, t.seen.find("Macintosh SND resource -> Windows .WAV converter"));
    const std::set<std::string> left = names_in(".");
    if (c.old_there) {
      EXPECT_EQ((std::set<std::string>{"BIG.RSC", "Big.WAV"}), left);
      Bytes kept;
      ASSERT_TRUE(read_file("Big.WAV", &kept));
      EXPECT_EQ(kOld, kept);
    } else {
      EXPECT_EQ(std::set<std::string>{"BIG.RSC"}, left);
    }
  }
}

// Killed outright while writing over a file (no handler runs for SIGKILL): the sound was in
// an unnamed file, so nothing is left behind but the old file, whole.
TEST(Interrupts, KilledWhileOverwritingLeavesNothing) {
  ScopedTempDir dir;
  write_big_fork("BIG.RSC");
  ASSERT_TRUE(write_file("Big.WAV", kOld));
  OnTerminal t(BRISONEL_EXE, {"-V", "-O", "BIG.RSC"});
  ASSERT_GT(t.pid, 0);
  ASSERT_TRUE(t.wait_for("Writing Big.WAV (or BIG.WAV) at 22050hz.")) << t.seen;
  kill(t.pid, SIGKILL);
  t.end();
  EXPECT_EQ((std::set<std::string>{"BIG.RSC", "Big.WAV"}), names_in("."));
  Bytes kept;
  ASSERT_TRUE(read_file("Big.WAV", &kept));
  // Unless the copy had ended and the file was placed before the signal came.
  if (kept != kOld) {
    EXPECT_EQ(44u + (512u << 20), kept.size());
  }
}

// A private temporary a killed run left (no one holds it, and it is old) is removed by the
// next run that writes a sound in that folder; one that is new may be a live run's, and
// stays until a later run.
TEST(Interrupts, WhatAKilledRunLeftTheNextRemoves) {
  for (const std::string out : {".", "out"}) {
    SCOPED_TRACE(out);
    ScopedTempDir dir;
    ASSERT_EQ(0, mkdir("out", 0700));
    ASSERT_TRUE(write_file((out + "/TEMPWAV-Kil1ed.$$$").c_str(), Bytes(1000, 1)));
    ASSERT_TRUE(write_file((out + "/TEMPWAV-Newer1.$$$").c_str(), Bytes(1000, 1)));
    const struct timespec hour_ago[2] = {{time(nullptr) - 3600, 0}, {time(nullptr) - 3600, 0}};
    ASSERT_EQ(0, utimensat(AT_FDCWD, (out + "/TEMPWAV-Kil1ed.$$$").c_str(), hour_ago, 0));
    ASSERT_TRUE(write_file("SMALL.RSC", one_sound_fork("Small", tone(100, 1))));
    for (const char* exe : {BRISONEL_EXE, BRISONEL_NOUNNAMED_EXE}) {
      run_tool(exe, {"-O", "--output-dir", out, "SMALL.RSC"});
      const auto left = names_in(out.c_str());
      EXPECT_EQ(0u, left.count("TEMPWAV-Kil1ed.$$$"));
      EXPECT_EQ(1u, left.count("TEMPWAV-Newer1.$$$"));
      EXPECT_EQ(1u, left.count("Small.WAV"));
    }
  }
}

// Standard output a file: the lines printed before an interrupt are in it all the same.
TEST(Interrupts, AFileGetsWhatWasPrinted) {
  ScopedTempDir dir;
  write_big_fork("BIG.RSC");
  RunOptions to_file;
  to_file.stdout_path = "out.txt";
  ToolProcess p = start_tool(BRISONEL_NOUNNAMED_EXE, {"-V", "BIG.RSC"}, to_file);
  ASSERT_GT(p.pid, 0);
  // The named temporary file shows that the sound is being written.
  bool writing = false;
  for (int k = 0; k < 2000 && !writing; ++k) {
    for (const std::string& name : names_in("."))
      if (name.compare(0, 8, "TEMPWAV-") == 0) writing = true;
    if (!writing) usleep(1000);
  }
  kill(p.pid, SIGINT);
  const ToolResult r = finish_tool(p);
  if (!writing || r.signal != SIGINT)
    GTEST_SKIP() << "the copy ended before the test could stop it";
  Bytes out;
  ASSERT_TRUE(read_file("out.txt", &out));
  EXPECT_EQ(std::string(kBanner) +
                "\nFile: BIG.RSC        "
                "\n  Resource type: snd ;  Items: 1"
                "\n    1. Name: Big                             Data at offset 00000100"
                "\n      Command: 8051        0000012e - 2000012e at 22254hz"
                "\nWriting Big.WAV (or BIG.WAV) at 22050hz.\n",
            std::string(out.begin(), out.end()));
}

// Progress on a terminal: with standard error on a pseudo-terminal and a run that lasts more
// than a second (its standard output, a pipe, is read only after two), a status line is
// shown there and erased before the end; standard output is byte for byte that of the same
// run without a terminal, and no status line appears where standard error is not one.
TEST(Progress, OnATerminalOnly) {
  ScopedTempDir dir;
  ForkDesc d;
  for (int k = 0; k < 3000; ++k)
    d.resources.push_back(
        {"STR ", static_cast<int16_t>(k), true, "Text " + std::to_string(k), {1, 'a'}});
  for (int k = 0; k < 20; ++k)
    d.resources.push_back({"snd ", static_cast<int16_t>(k), true, "Beep", simple_snd(kOne)});
  ASSERT_TRUE(write_file("LONG.RSC", build_fork(d)));
  ASSERT_EQ(0, mkdir("many", 0755));
  for (int k = 0; k < 50; ++k)
    ASSERT_TRUE(write_file("many/F" + std::to_string(k) + ".RSC", one_sound_fork("Pop", kTwo)));
  ASSERT_EQ(0, mkdir("a", 0755));
  ASSERT_EQ(0, mkdir("b", 0755));
  const std::vector<std::string> args = {"-V", "../LONG.RSC", "../many"};

  ASSERT_EQ(0, chdir("a"));
  const ToolResult plain = run_tool(BRISONEL_EXE, args);
  ASSERT_EQ(0, chdir("../b"));
  int master = -1, slave = -1;
  ASSERT_EQ(0, openpty(&master, &slave, nullptr, nullptr, nullptr));
  int out[2];
  ASSERT_EQ(0, pipe(out));
  const pid_t pid = fork();
  if (pid == 0) {
    setsid();
    dup2(out[1], 1);
    dup2(slave, 2);
    close(out[0]);
    close(master);
    std::vector<char*> argv = {const_cast<char*>(BRISONEL_EXE)};
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    _exit(127);
  }
  close(slave);
  close(out[1]);
  sleep(2);  // the tool waits on its full pipe meanwhile
  std::string listing, terminal;
  char buf[65536];
  for (ssize_t n; (n = read(out[0], buf, sizeof buf)) > 0;)
    listing.append(buf, static_cast<size_t>(n));
  close(out[0]);
  for (ssize_t n; (n = read(master, buf, sizeof buf)) > 0;)
    terminal.append(buf, static_cast<size_t>(n));
  close(master);
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_EQ(0, chdir(".."));
  EXPECT_EQ(plain.out, listing);
  EXPECT_EQ(0, WEXITSTATUS(status));
  EXPECT_EQ("", plain.err);
  EXPECT_NE(std::string::npos, terminal.find(" files read, ")) << terminal;
  EXPECT_NE(std::string::npos, terminal.find("sounds written (")) << terminal;
  // Erased at the end: the last thing on the terminal is the erasing of the line.
  ASSERT_GE(terminal.size(), 4u);
  EXPECT_EQ("\r\033[K", terminal.substr(terminal.size() - 4)) << terminal;
  EXPECT_TRUE(same_files(directory_snapshot("a"), directory_snapshot("b")));
}

TEST(ControlCharacters, NeverReachAFileNameOrTheTerminalRaw) {
  ScopedTempDir dir;
  ForkDesc d;
  d.resources.push_back({"snd ", 1, true, "Line1\nLine2\a\033[31mRED", simple_snd(kOne)});
  d.resources.push_back({"M\x1FN\x7F", 2, true, "\x14\x1F\x7F", {1, 2}});
  ASSERT_TRUE(write_file("C\x1b.RSC", build_fork(d)));
  ToolResult r = run_tool(BRISONEL_EXE, {"-V", "C\x1b.RSC"});
  EXPECT_EQ(std::string(kBanner) +
                "\nFile: C?.RSC         "
                "\n  Resource type: snd ;  Items: 1"
                "\n    1. Name: Line1?Line2??[31mRED            Data at offset 00000100"
                "\n      Command: 8051        0000012e - 0000025a at 22254hz"
                "\nWriting Line1_Line2__[31mRED.WAV (or C_.WAV) at 22050hz.\n"
                "\n  Resource type: M?N?;  Items: 1"
                "\n    1. Name: ???                             Data at offset 0000025a\n",
            r.out);
  EXPECT_EQ(1u, directory_snapshot().count("Line1_Line2__[31mRED.WAV"));
}

TEST(Help, UsageSwitchesAndVersion) {
  const std::string usage =
      std::string(kUsage) +
      "   -C also decodes compressed and extended sounds (MACE, IMA 4:1, u-law, A-law, 16-bit)\n"
      "   -E writes each sound at its own rate instead of the nearest 44100/n\n"
      "   -I puts each resource's ID in its file's name and in the verbose listing\n"
      "   -U reads resource names as Mac OS Roman and writes them as UTF-8\n"
      "   --output-dir=DIR (or --output-dir DIR) writes the .WAV files into DIR\n"
      "   --json prints JSON Lines in place of the listing, for the whole run\n"
      "   --loops writes each sound's loop and base note into its WAV, for the filespecs after it\n"
      "   -- makes every argument after it a <filespec>, one starting with - or / too\n"
      "   --version prints the banner; --help this text\n"
      "   Switches are read in order, case-insensitively, by their first letter, and govern\n"
      "   the filespecs after them; a trailing - turns one off (-V-).\n"
      "   A folder as <filespec> stands for every file in it and below it.\n"
      "   See the manual page, brisonel(1), for the rest.\n";
  for (const char* arg : {"--help", "-h", "-?", "/?"}) {
    SCOPED_TRACE(arg);
    ToolResult r = run_tool(BRISONEL_EXE, {arg, "NOTHING"});
    EXPECT_EQ(kBanner + usage, r.out);
    EXPECT_EQ(0, r.status);
  }
  ToolResult r = run_tool(BRISONEL_EXE, {"--version"});
  EXPECT_EQ(kBanner, r.out);
  EXPECT_EQ(0, r.status);
  r = run_tool(BRISONEL_EXE, {"--hel"});
  EXPECT_EQ(std::string(kBanner) + "** Unrecognized switch: \"--hel\".\n", r.out);
  EXPECT_EQ(2, r.status);
}

// A fork that lies past 4 GiB in its container shows its positions in full.
TEST(Positions, PastFourGibPrintInFull) {
  ScopedTempDir dir;
  const Bytes fork = fork_of({{"Far", kOne}});
  const uint32_t data_length = 0xFFFFFF00u;  // a data fork of almost 4 GiB, never written
  Bytes mb = wrap_macbinary({}, 3);
  put_be32(mb, 83, data_length);
  put_be32(mb, 87, static_cast<uint32_t>(fork.size()));
  mb[124] = mb[125] = 0;
  put_be16(mb, 124, crc16(mb.data(), 124));
  mb.resize(128);
  const uint64_t fork_at = 128 + uint64_t{data_length};  // already a multiple of 128
  int fd = open("FAR.BIN", O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(128, pwrite(fd, mb.data(), 128, 0));
  ASSERT_EQ(static_cast<ssize_t>(fork.size()),
            pwrite(fd, fork.data(), fork.size(), static_cast<off_t>(fork_at)));
  close(fd);
  ToolResult r = run_tool(BRISONEL_EXE, {"-V", "-N", "FAR.BIN"});
  EXPECT_NE(std::string::npos,
            r.out.find("Data at offset 100000080\n      Command: 8051        1000000ae - "
                       "1000001da at 22254hz"))
      << r.out;
}

}  // namespace
