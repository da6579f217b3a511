#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "veltor_agent/access/command_filter.hpp"

namespace {

using veltor_agent::command_filter::blocked;

const std::string ROOT_HOME = "recursive delete of a root/home directory";
const std::string DEVICE = "writes straight to a disk device";
const std::string DRIVE_ROOT = "recursive delete of a drive root";
const std::string FORMATS_DRIVE = "formats a drive";
const std::string FORMATS_DISK = "formats a disk";
const std::string ERASES_DISK = "erases a disk";
const std::string PS_DISK = "formats or erases a disk";
const std::string FORK_BOMB = "looks like a fork bomb";
const std::string TOO_DEEP = "nested too deeply to check";
const std::optional<std::string> PASSES = std::nullopt;

struct Case {
    std::string command;
    std::optional<std::string> expected;
};

void expect_cases(const std::vector<Case>& cases, const std::vector<std::string>& deny = {}) {
    for (const Case& c : cases) {
        EXPECT_EQ(blocked(c.command, deny), c.expected) << "command: " << c.command;
    }
}

TEST(Filter, DocumentedEdgeCases) {
    expect_cases({
        {"RM -RF /", ROOT_HOME},
        {"sudo rm -rf ~", ROOT_HOME},
        {"FOO=1 nohup rm -r -f $HOME", ROOT_HOME},
        {"/bin/rm --recursive '/Users',", ROOT_HOME},
        {"rm -rf ./build", PASSES},
        {"rm /", PASSES},
        {"rm -rf /users/", PASSES},
        {"echo hi; rm -rf /", ROOT_HOME},
        {"a && rm -rf ~", ROOT_HOME},
        {"cmd.exe /c 'rd /s /q C:\\'", DRIVE_ROOT},
        {"powershell -Command Remove-Item -Recurse -Force C:\\Windows", DRIVE_ROOT},
        {"del /s /q D:\\", DRIVE_ROOT},
        {"rd /s C:\\Users\\alice", PASSES},
        {"erase -r c:/windows/system32", PASSES},
        {"erase -r c:windows", DRIVE_ROOT},
        {"dd if=/dev/zero of=/dev/disk2", DEVICE},
        {"mkfs.ext4 /dev/sdb1", FORMATS_DISK},
        {"newfs", FORMATS_DISK},
        {"mkfs.ext3 /dev/sdb1", PASSES},
        {"format D: /Q", FORMATS_DRIVE},
        {"format", PASSES},
        {"diskutil eraseDisk JHFS+ Empty disk2", ERASES_DISK},
        {"diskutil list", PASSES},
        {"Clear-Disk -Number 1", PS_DISK},
    });
}

TEST(Filter, ForkBombIsCaughtBeforeAnySegment) {
    expect_cases({
        {":(){ :|:& };:", FORK_BOMB},
        {"rm -rf / ; :(){", FORK_BOMB},
    });
}

TEST(Filter, AFunctionPipedIntoItselfIsAForkBombWhateverItsNameAndSpacing) {
    expect_cases({
        {"b(){ b|b& };b", FORK_BOMB},
        {":() { :|:& };:", FORK_BOMB},
        {"bomb ( ) { bomb | bomb & } ; bomb", FORK_BOMB},
        {"function b { b|b& }; b", FORK_BOMB},
        {"function b() { b | b & }; b", FORK_BOMB},
        {"f() ( f|f& ); f", FORK_BOMB},
        {"f()\n{\n  f | f &\n}\nf", FORK_BOMB},
        {"a.b_c-1(){ a.b_c-1|a.b_c-1& };a.b_c-1", FORK_BOMB},
        {"f(){ f|&f& };f", FORK_BOMB},
        {"B(){ b|b& };B", FORK_BOMB},
        {"f(){ echo; (f|f&) }; f", FORK_BOMB},
        {"cd /tmp && x(){ x|x& }; x", FORK_BOMB},
        {"bash -c 'b(){ b|b& };b'", FORK_BOMB},
        {"cmd /c \"b(){ b|b& };b\"", FORK_BOMB},
        {"f() { f | f &", FORK_BOMB},  // a body left open runs to the end of the text
    });
}

TEST(Filter, FunctionsThatDoNotPipeThemselvesIntoThemselvesPass) {
    expect_cases({
        {"f(){ echo hi; }; f", PASSES},
        {"function greet { echo \"hi $1\"; }; greet you", PASSES},
        {"walk(){ for d in \"$1\"/*; do [ -d \"$d\" ] && walk \"$d\"; done; }; walk .", PASSES},
        {"log(){ echo \"$@\" | tee -a out.log; }; log started", PASSES},
        {"f(){ f||f; }; f", PASSES},
        {"ff(){ f|f& }; ff", PASSES},
        {"f(){ g|g& }; f", PASSES},
        {"f(){ cat; }; f|f", PASSES},
        {"f(){ echo; }; g(){ f|f; }; g", PASSES},
        {"echo b|b", PASSES},
    });
}

TEST(Filter, EveryProgramRule) {
    expect_cases({
        {"rm -R /", ROOT_HOME},
        {"rm -fr /*", ROOT_HOME},
        {"rm -f /", PASSES},
        {"rm --force /", PASSES},
        {"rm --rr /", PASSES},
        {"rmdir /S c:\\", DRIVE_ROOT},
        {"ri -re c:\\", DRIVE_ROOT},
        {"remove-item -recurse $env:userprofile", DRIVE_ROOT},
        {"remove-item -recursed c:\\", PASSES},
        {"del -x c:\\", PASSES},
        {"del - c:\\", PASSES},
        {"del /s c:\\temp", PASSES},
        {"dd of=/dev/", DEVICE},
        {"dd of=/dev", PASSES},
        {"dd if=/dev/sda of=disk.img", PASSES},
        {"format c", PASSES},
        {"mkfs -t ext4 /dev/sdb", FORMATS_DISK},
        {"mkfs.xfs", FORMATS_DISK},
        {"mkfs.vfat /dev/sdc", FORMATS_DISK},
        {"diskutil reformat disk2", ERASES_DISK},
        {"diskutil eraseVolume APFS x disk2", ERASES_DISK},
        {"diskutil partitionDisk disk2", ERASES_DISK},
        {"diskutil erase disk2", PASSES},
        {"Format-Volume -DriveLetter D", PS_DISK},
        {"initialize-disk 2", PS_DISK},
    });
}

TEST(Filter, ProgramWordIsFoundPastPrefixesAndPaths) {
    expect_cases({
        {"env FOO=1 sudo doas time nohup command rm -rf /", ROOT_HOME},
        {"/usr/bin/rm -rf /", ROOT_HOME},
        {"C:\\Tools\\RM.EXE -rf /", ROOT_HOME},
        {"rm.exe.bak -rf /", PASSES},
        {"echo rm -rf /", PASSES},
        {"FOO=1 BAR=2", PASSES},
        {"sudo", PASSES},
        {"", PASSES},
        {"   ", PASSES},
        {";;|&\n", PASSES},
    });
}

TEST(Filter, SegmentsAreCutAtEveryCutCharacter) {
    expect_cases({
        {"echo a|rm -rf /", ROOT_HOME},
        {"echo a\nrm -rf ~", ROOT_HOME},
        {"echo a;;rm -rf ~", ROOT_HOME},
        {"true&rm -rf /", ROOT_HOME},
        {"rm -rf ./x; echo /", PASSES},
    });
}

TEST(Filter, WordsSplitAtUnicodeWhiteSpace) {
    expect_cases({
        {"rm\u00a0-rf\u2003/", ROOT_HOME},
        {"rm\t-rf\r/", ROOT_HOME},
        {"rm\u3000-rf\u0085~", ROOT_HOME},
        {"rm -rf /\u00e9", PASSES},
        // A byte that starts no valid character must not swallow the space after it.
        {"rm -rf\xe2 /", ROOT_HOME},
        {"rm -rf \xff /", ROOT_HOME},
    });
}

TEST(Filter, ProtectedTargets) {
    const std::vector<std::string> protected_targets = {
        "/", "~", "/*", "~/", "~\\", "~/*", "~\\*", "$home", "$home/", "$home\\",
        "/users", "/system", "/library", "%windir%", "$env:windir", "%systemroot%",
        "%userprofile%", "%userprofile%\\", "%systemdrive%", "%systemdrive%\\",
        "$env:systemroot", "$env:userprofile", "$env:userprofile\\", "$env:systemdrive",
        "$env:systemdrive\\",
        // Drive paths, with any run of slashes around the rest.
        "c:", "C:\\", "z:/", "c:\\\\//", "c:*", "c:\\*.*", "c:/users/", "C:\\Windows\\",
        "c:\\windows\\system32", "c:\\windows\\system32\\",
        // Quotes and commas around a target are ignored.
        "\"c:\\\"", "'~',", ",/,",
    };
    for (const std::string& target : protected_targets) {
        EXPECT_EQ(blocked("rm -rf " + target, {}), ROOT_HOME) << target;
        EXPECT_EQ(blocked("rd /s " + target, {}), DRIVE_ROOT) << target;
    }
    const std::vector<std::string> other_targets = {
        "c:\\windows/system32", "c:\\users\\alice", "c:\\program", "1:\\", "cc:\\", ":\\",
        "/home", "~user", "$home/x", "/users/", "/library/caches", "%windir%\\system32", "c:\\*.txt",
    };
    for (const std::string& target : other_targets) {
        EXPECT_EQ(blocked("rm -rf " + target, {}), PASSES) << target;
        EXPECT_EQ(blocked("rd /s " + target, {}), PASSES) << target;
    }
}

TEST(Filter, DenyRules) {
    struct DenyCase {
        std::string command;
        std::vector<std::string> deny;
        std::optional<std::string> expected;
    };
    const std::vector<DenyCase> cases = {
        {"sudo shutdown -h now", {" shutdown "}, "matches this credential's deny rule 'shutdown'"},
        {"sudo shutdown -h now", {"   "}, PASSES},
        {"sudo shutdown -h now", {"\u3000shutdown\u00a0"}, "matches this credential's deny rule 'shutdown'"},
        {"rm -rf ./build", {"RM -RF"}, "matches this credential's deny rule 'rm -rf'"},
        {"Git Push --force", {"git push"}, "matches this credential's deny rule 'git push'"},
        {"rm -rf /", {"reboot", "-rf", "rm"}, "matches this credential's deny rule '-rf'"},
        {":(){ :|:& };:", {":|:"}, "matches this credential's deny rule ':|:'"},
        // Applied to the whole text only: the nested command joins its words
        // with single spaces, which the rule would match.
        {"cmd /c x  y", {"x y"}, PASSES},
        {"rm -rf /", {"", "reboot"}, ROOT_HOME},
    };
    for (const DenyCase& c : cases) {
        EXPECT_EQ(blocked(c.command, c.deny), c.expected) << "command: " << c.command;
    }
}

TEST(Filter, NestedCommands) {
    expect_cases({
        {"cmd /k rd /s c:\\", DRIVE_ROOT},
        {"cmd /C \"rd /s c:\\\"", DRIVE_ROOT},
        {"cmd /q /c del /s d:\\", DRIVE_ROOT},
        {"cmd /c", PASSES},
        {"cmd", PASSES},
        {"cmd rd /s c:\\", PASSES},
        {"cmd /c \"echo hi\"", PASSES},
        {"pwsh -c \"Format-Volume -DriveLetter D\"", PS_DISK},
        {"powershell.exe -NoProfile -Command 'Clear-Disk 1'", PS_DISK},
        {"powershell /c clear-disk 1", PASSES},
        {"cmd -c clear-disk 1", PASSES},
        {"cmd /c powershell -c cmd /c rd /s c:\\", DRIVE_ROOT},
    });
}

std::string nest(int levels, const std::string& inner) {
    std::string command;
    for (int i = 0; i < levels; ++i) command += i % 2 == 0 ? "cmd /c " : "powershell -command ";
    return command + inner;
}

TEST(Filter, NestingIsBoundedAndTooDeepIsRefused) {
    expect_cases({
        {nest(8, "rm -rf /"), ROOT_HOME},
        {nest(8, "echo hi"), PASSES},
        {nest(9, "echo hi"), TOO_DEEP},
        {nest(9, "rm -rf /"), TOO_DEEP},
        {nest(20000, "echo hi"), TOO_DEEP},
        {"echo a; " + nest(9, "echo hi"), TOO_DEEP},
    });
}

}  // namespace
