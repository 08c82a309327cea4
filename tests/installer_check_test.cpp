// The installer acceptance against real files and folders in this prefix's per-user local
// application-data folder.
#include "host.h"

#include <gtest/gtest.h>
#include <shlobj.h>

#include <string>
#include <vector>

namespace {

// Returns an empty string when the lookup gives a negative status, which SetUp turns into a fatal
// failure.
std::wstring localFolder() {
    wchar_t folder[MAX_PATH] = L"";
    if (SHGetFolderPathW(NULL, CSIDL_LOCAL_APPDATA, NULL, SHGFP_TYPE_CURRENT, folder) < 0) return L"";
    return folder;
}

// Changes a to z alone, so a non-ASCII letter in the user's folder name keeps its case and the
// result differs from the real path in ASCII letters only.
std::wstring asciiUpper(std::wstring text) {
    for (wchar_t &c : text)
        if (c >= L'a' && c <= L'z') c = (wchar_t)(c - L'a' + L'A');
    return text;
}

std::wstring forwardSlashes(std::wstring text) {
    for (wchar_t &c : text)
        if (c == L'\\') c = L'/';
    return text;
}

// What the fixture makes inside the updates folder, in this order (parents first).
struct Entry {
    const wchar_t *name;
    bool directory;
    DWORD attributes; // set after creation when not 0
};
// ZEVIK-9 has to stand before ZEVIK-9\2.exe, which is made inside it. Many names here break the
// name rules on purpose: the entry exists, so a refusal cannot come from a missing file.
const Entry ENTRIES[] = {
    {L"ZEVIK-1.exe", false, 0},
    {L"ZEVIK-2.14.0.exe", false, 0},
    {L"ZEVIK-0123456789abcdef.exe", false, 0},
    {L"ZEVIK--.-.exe", false, 0},
    {L"ZEVIK-.exe", false, 0},
    {L"ZEVIK-abc.exe", false, 0},
    {L"ZEVIK-1g.exe", false, 0},
    {L"ZEVIK-1 2.exe", false, 0},
    {L"ZEVIK-1_2.exe", false, 0},
    {L"ZEVIK-\u00e71.exe", false, 0},
    {L"ZEVIK-\uff11.exe", false, 0},
    {L"ZEVIK-1.com", false, 0},
    {L"ZEVIK-e.exe", false, FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN},
    {L"ZEVIK-dd.exe", true, 0},
    {L"ZEVIK-9", true, 0},
    {L"ZEVIK-9\\2.exe", false, 0},
};
// This name fits the text rules, so its existence alone decides the answer.
const wchar_t ABSENT[] = L"ZEVIK-3.exe";

class ValidUpdate : public ::testing::Test {
protected:
    std::wstring folder;  // as the platform reports it
    std::wstring updates; // folder + "\ZEVIK-local\updates\"
    std::wstring base;    // folder + "\ZEVIK-local"
    // True only when this fixture created the folder itself; TearDown leaves a folder that was
    // there before.
    bool madeBase = false;
    bool madeUpdates = false;

    void SetUp() override {
        folder = localFolder();
        ASSERT_FALSE(folder.empty());
        base = folder + L"\\ZEVIK-local";
        updates = base + L"\\updates\\";
        // An existing folder makes the call return 0 with ERROR_ALREADY_EXISTS, which is accepted.
        // GetLastError has to be read before another platform call can replace it.
        madeBase = CreateDirectoryW(base.c_str(), NULL) != 0;
        ASSERT_TRUE(madeBase || GetLastError() == ERROR_ALREADY_EXISTS);
        madeUpdates = CreateDirectoryW((base + L"\\updates").c_str(), NULL) != 0;
        ASSERT_TRUE(madeUpdates || GetLastError() == ERROR_ALREADY_EXISTS);
        for (const Entry &e : ENTRIES) {
            std::wstring path = updates + e.name;
            if (e.directory) {
                ASSERT_TRUE(CreateDirectoryW(path.c_str(), NULL) || GetLastError() == ERROR_ALREADY_EXISTS);
            } else {
                // A read-only hidden file left by an interrupted run would make CREATE_ALWAYS
                // fail, so its attributes are cleared first. With no such file the call fails, and
                // that result is ignored.
                SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_NORMAL);
                HANDLE h = CreateFileW(path.c_str(), GENERIC_WRITE, 0, NULL, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, NULL);
                ASSERT_NE(h, INVALID_HANDLE_VALUE) << "cannot make the entry";
                CloseHandle(h);
            }
            if (e.attributes) {
                ASSERT_TRUE(SetFileAttributesW(path.c_str(), e.attributes));
            }
        }
        // Removes what an interrupted run of the coming-and-going test may have left; failure is
        // the usual outcome, as the file is normally absent.
        DeleteFileW((updates + ABSENT).c_str());
    }

    void TearDown() override {
        // Walks the table backwards so that a folder is empty when its turn comes: ZEVIK-9\2.exe
        // goes before ZEVIK-9. The decrement sits in the condition because size_t cannot go below
        // 0; with 16 entries the body sees 15 down to 0.
        for (size_t i = ARRAYSIZE(ENTRIES); i-- > 0;) {
            std::wstring path = updates + ENTRIES[i].name;
            if (ENTRIES[i].directory) {
                RemoveDirectoryW(path.c_str());
            } else {
                // DeleteFileW refuses a read-only file, which ZEVIK-e.exe is.
                SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_NORMAL);
                DeleteFileW(path.c_str());
            }
        }
        // RemoveDirectoryW works on empty folders only, so this expectation also reports a file
        // that a test left behind. The inner folder has to go before its parent.
        if (madeUpdates) {
            EXPECT_TRUE(RemoveDirectoryW((base + L"\\updates").c_str()));
        }
        if (madeBase) {
            EXPECT_TRUE(RemoveDirectoryW(base.c_str()));
        }
    }
};

// For failure messages only: each UTF-16 unit from 0x80 up becomes one question mark, so the text
// is not reversible.
std::string narrow(const std::wstring &text) {
    std::string out;
    for (wchar_t c : text) out += c < 0x80 ? (char)c : '?';
    return out;
}

TEST_F(ValidUpdate, CandidatesAgainstRealEntries) {
    const std::wstring tail = L"\\ZEVIK-local\\updates\\";
    std::wstring lowerDrive = folder;
    // Bit 0x20 separates the two cases of an ASCII letter: C is 0x43 and becomes c, 0x63. A letter
    // that is already small stays as it is.
    lowerDrive[0] = (wchar_t)(lowerDrive[0] | 0x20);
    // reachable: the file system finds an entry at that path, so a refusal is the text rules' doing.
    struct Case {
        const char *what;
        std::wstring candidate;
        int expected;
        bool reachable;
    };
    // Several refused spellings still reach a real entry through the platform's own path handling:
    // ZEVIK-ABC.exe finds ZEVIK-abc.exe because lookup ignores case, and a final full stop or
    // space is dropped. They show that acceptance is stricter than the file system.
    const std::vector<Case> cases = {
        {"one digit", updates + L"ZEVIK-1.exe", 1, true},
        {"dotted version", updates + L"ZEVIK-2.14.0.exe", 1, true},
        {"small hexadecimal digits", updates + L"ZEVIK-0123456789abcdef.exe", 1, true},
        {"hyphens and full stops alone", updates + L"ZEVIK--.-.exe", 1, true},
        {"a directory of a fitting name", updates + L"ZEVIK-dd.exe", 1, true},
        {"a read-only hidden file", updates + L"ZEVIK-e.exe", 1, true},
        {"suffix in capitals", updates + L"ZEVIK-1.EXE", 1, true},
        {"suffix in mixed case", updates + L"ZEVIK-1.eXe", 1, true},
        {"drive letter in the other case", lowerDrive + tail + L"ZEVIK-1.exe", 1, true},
        {"folder and tail in other ASCII cases", asciiUpper(folder) + L"\\zevik-LOCAL\\Updates\\zEvIk-1.exe", 1, true},
        {"no such entry", updates + ABSENT, 0, false},
        {"empty", L"", 0, false},
        {"shorter than the prefix", folder, 0, true},
        {"prefix and suffix alone, entry present", updates + L"ZEVIK-.exe", 0, true},
        {"capital hexadecimal letters", updates + L"ZEVIK-ABC.exe", 0, true},
        {"capital letter beyond F", updates + L"ZEVIK-1G.exe", 0, true},
        {"small letter beyond f", updates + L"ZEVIK-1g.exe", 0, true},
        {"backslash: a sub-folder", updates + L"ZEVIK-9\\2.exe", 0, true},
        {"slash: a sub-folder", updates + L"ZEVIK-9/2.exe", 0, true},
        {"colon: a stream", updates + L"ZEVIK-1:2.exe", 0, false},
        {"space", updates + L"ZEVIK-1 2.exe", 0, true},
        {"low line", updates + L"ZEVIK-1_2.exe", 0, true},
        {"non-ASCII letter", updates + L"ZEVIK-\u00e71.exe", 0, true},
        {"fullwidth digit", updates + L"ZEVIK-\uff11.exe", 0, true},
        {"full stop after the suffix", updates + L"ZEVIK-1.exe.", 0, true},
        {"space after the suffix", updates + L"ZEVIK-1.exe ", 0, true},
        {"another extension", updates + L"ZEVIK-1.com", 0, true},
        {"forward slashes in the folder", forwardSlashes(folder) + tail + L"ZEVIK-1.exe", 0, true},
        {"forward slashes in the tail", folder + L"/ZEVIK-local/updates/ZEVIK-1.exe", 0, true},
        {"doubled separator", folder + L"\\ZEVIK-local\\\\updates\\ZEVIK-1.exe", 0, true},
        {"long-path form", L"\\\\?\\" + updates + L"ZEVIK-1.exe", 0, true},
        {"relative step inside the tail", folder + L"\\ZEVIK-local\\updates\\..\\updates\\ZEVIK-1.exe", 0, true},
        {"Kelvin sign for K", folder + L"\\ZEVI\u212a-local\\updates\\ZEVIK-1.exe", 0, false},
        {"long s for s", folder + L"\\ZEVIK-local\\update\u017f\\ZEVIK-1.exe", 0, false},
    };
    // Twice over: no answer depends on an earlier call.
    for (int round = 0; round < 2; round++) {
        for (const Case &c : cases) {
            SCOPED_TRACE(std::string(c.what) + ": " + narrow(c.candidate));
            // Proves the premise before the answer is judged: were the entry missing, a refusal
            // would say nothing about the text rules. Cases marked unreachable are not checked
            // here.
            if (c.reachable) {
                ASSERT_NE(GetFileAttributesW(c.candidate.c_str()), INVALID_FILE_ATTRIBUTES) << "fixture";
            }
            EXPECT_EQ(validUpdate(c.candidate.c_str()), c.expected);
        }
    }
}

// An acceptance speaks for the moment of the call: the entry is asked about every time.
TEST_F(ValidUpdate, FollowsTheEntryComingAndGoing) {
    const std::wstring path = updates + ABSENT;
    EXPECT_EQ(validUpdate(path.c_str()), 0);
    // CREATE_NEW fails if the file exists, which confirms that the first refusal was given for a
    // missing entry.
    HANDLE h = CreateFileW(path.c_str(), GENERIC_WRITE, 0, NULL, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, NULL);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    CloseHandle(h);
    EXPECT_EQ(validUpdate(path.c_str()), 1);
    // ABSENT is not in ENTRIES, so TearDown would not delete it, and the updates folder could then
    // not be removed.
    ASSERT_TRUE(DeleteFileW(path.c_str()));
    EXPECT_EQ(validUpdate(path.c_str()), 0);
}

} // namespace
