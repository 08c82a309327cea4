// The installer acceptance with its two platform calls replaced in this program, for what Wine cannot
// give: a failing folder lookup, other folders (a drive root with its trailing backslash, non-ASCII and
// longest names), and a record of which calls were made, in what order, with what arguments.
#include "host.h"

#include <gtest/gtest.h>
#include <shlobj.h>

#include <stdio.h>

#include <initializer_list>
#include <string>
#include <vector>

namespace {

// What the replaced lookup answers, and what the replaced calls saw.
HRESULT lookupStatus = S_OK;
std::wstring lookupFolder = L"C:\\users\\tester\\AppData\\Local";
DWORD attributes = FILE_ATTRIBUTE_ARCHIVE;
bool recording = false;
std::string calls; // 'L' per folder lookup, 'Q' per existence query
std::vector<const wchar_t *> queried;
bool lookupArgumentsRight = true;

HRESULT WINAPI fakeGetFolderPath(HWND owner, int folder, HANDLE token, DWORD flags, LPWSTR path) {
    calls += 'L';
    if (owner || folder != CSIDL_LOCAL_APPDATA || token || flags != SHGFP_TYPE_CURRENT || !path)
        lookupArgumentsRight = false;
    // The path is written on failure too, so that a caller that ignores the status would be seen.
    if (path) lstrcpynW(path, lookupFolder.c_str(), MAX_PATH);
    return lookupStatus;
}

DWORD WINAPI fakeGetFileAttributes(LPCWSTR path) {
    typedef DWORD(WINAPI * Real)(LPCWSTR);
    if (!recording) {
        // Everything else in this program that asks gets the real answer.
        Real real = (Real)(void *)GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "GetFileAttributesW");
        return real ? real(path) : INVALID_FILE_ATTRIBUTES;
    }
    calls += 'Q';
    queried.push_back(path);
    return attributes;
}

} // namespace

// The import slots that the host's calls go through: defined here, the linker takes these in place of
// the system's for this program only.
extern "C" {
void *__imp_SHGetFolderPathW = (void *)fakeGetFolderPath;
void *__imp_GetFileAttributesW = (void *)fakeGetFileAttributes;
}

namespace {

class ValidUpdateLookup : public ::testing::Test {
protected:
    void SetUp() override {
        lookupStatus = S_OK;
        setFolder(L"C:\\users\\tester\\AppData\\Local");
        attributes = FILE_ATTRIBUTE_ARCHIVE;
        recording = true;
    }
    void TearDown() override {
        recording = false;
        EXPECT_TRUE(lookupArgumentsRight) << "the folder lookup was called with other arguments";
    }
    void setFolder(const std::wstring &folder) {
        lookupFolder = folder;
        prefix = folder + L"\\ZEVIK-local\\updates\\ZEVIK-";
    }
    // One call, with the record of the platform calls it made.
    int check(const std::wstring &candidate) {
        calls.clear();
        queried.clear();
        int result = validUpdate(candidate.c_str());
        // The existence query, when made, is made on the candidate itself.
        for (const wchar_t *q : queried) EXPECT_EQ(q, candidate.c_str());
        return result;
    }
    std::wstring prefix;
};

TEST_F(ValidUpdateLookup, FailedLookupRefusesWithoutAskingTheFileSystem) {
    for (HRESULT status : {E_FAIL, E_INVALIDARG, HRESULT_FROM_WIN32(ERROR_PATH_NOT_FOUND)}) {
        SCOPED_TRACE(status);
        lookupStatus = status;
        EXPECT_EQ(check(prefix + L"1.exe"), 0);
        EXPECT_EQ(calls, "L");
    }
    // A failure speaks for its own call only.
    lookupStatus = S_OK;
    EXPECT_EQ(check(prefix + L"1.exe"), 1);
    EXPECT_EQ(calls, "LQ");
}

TEST_F(ValidUpdateLookup, StatusThatIsNotNegativeIsSuccess) {
    lookupStatus = S_FALSE;
    EXPECT_EQ(check(prefix + L"1.exe"), 1);
    EXPECT_EQ(calls, "LQ");
}

// A drive root comes with its backslash; the tail's own backslash follows it, and only the doubled
// form matches.
TEST_F(ValidUpdateLookup, FolderWithTrailingBackslash) {
    setFolder(L"D:\\");
    EXPECT_EQ(check(L"D:\\ZEVIK-local\\updates\\ZEVIK-1.exe"), 0);
    EXPECT_EQ(calls, "L");
    EXPECT_EQ(check(L"D:\\\\ZEVIK-local\\updates\\ZEVIK-1.exe"), 1);
    EXPECT_EQ(calls, "LQ");
}

// The folder is looked up anew on every call.
TEST_F(ValidUpdateLookup, FolderIsLookedUpEveryCall) {
    const std::wstring candidate = prefix + L"1.exe";
    EXPECT_EQ(check(candidate), 1);
    setFolder(L"C:\\users\\other\\AppData\\Local");
    EXPECT_EQ(check(candidate), 0);
    EXPECT_EQ(calls, "L");
}

// The longest folder the platform reports (259 units) still gives the whole prefix.
TEST_F(ValidUpdateLookup, LongestFolder) {
    setFolder(L"C:\\" + std::wstring(MAX_PATH - 4, L'a'));
    ASSERT_EQ(lookupFolder.size(), (size_t)MAX_PATH - 1);
    EXPECT_EQ(check(prefix + L"1.exe"), 1);
    std::wstring wrongLast = prefix + L"1.exe";
    wrongLast[prefix.size() - 1] = L'.'; // the last unit of the prefix, the tail's hyphen
    EXPECT_EQ(check(wrongLast), 0);
    EXPECT_EQ(calls, "L");
}

// Text rules first: a candidate that fails one is refused without an existence query; one that passes
// them all is asked about once, and every answer but INVALID_FILE_ATTRIBUTES accepts it.
TEST_F(ValidUpdateLookup, ExistenceIsAskedOnlyAfterEveryTextRule) {
    setFolder(L"C:\\Users\\\u00c7a\u011fr\u0131\\AppData\\Local");
    const std::wstring tail = L"\\ZEVIK-local\\updates\\ZEVIK-";
    struct Case {
        const char *what;
        std::wstring candidate;
        bool textPasses;
    };
    const std::vector<Case> cases = {
        {"fitting", prefix + L"1.2.3.exe", true},
        {"ASCII letters in other cases", L"c:\\USERS\\\u00c7A\u011fR\u0131\\appdata\\LOCAL\\zevik-LOCAL\\UPDATES\\zevik-a.EXE", true},
        {"empty", L"", false},
        {"the prefix alone", prefix, false},
        {"prefix and suffix alone", prefix + L".exe", false},
        {"non-ASCII capital in small case", L"C:\\Users\\\u00e7a\u011fr\u0131\\AppData\\Local" + tail + L"1.exe", false},
        {"non-ASCII small in capital case", L"C:\\Users\\\u00c7a\u011er\u0131\\AppData\\Local" + tail + L"1.exe", false},
        {"dotless i as capital I", L"C:\\Users\\\u00c7a\u011frI\\AppData\\Local" + tail + L"1.exe", false},
        {"forward slash in the folder", L"C:/Users\\\u00c7a\u011fr\u0131\\AppData\\Local" + tail + L"1.exe", false},
        {"capital in the middle", prefix + L"1A.exe", false},
        {"backslash in the middle", prefix + L"1\\2.exe", false},
        {"other extension", prefix + L"1.exf", false},
        {"full stop after the suffix", prefix + L"1.exe.", false},
    };
    const DWORD answers[] = {FILE_ATTRIBUTE_NORMAL, FILE_ATTRIBUTE_DIRECTORY,
                             FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM,
                             INVALID_FILE_ATTRIBUTES};
    for (DWORD answer : answers) {
        attributes = answer;
        for (const Case &c : cases) {
            SCOPED_TRACE(std::string(c.what) + ", attributes " + std::to_string(answer));
            const bool accepted = c.textPasses && answer != INVALID_FILE_ATTRIBUTES;
            EXPECT_EQ(check(c.candidate), accepted ? 1 : 0);
            EXPECT_EQ(calls, c.textPasses ? "LQ" : "L");
        }
    }
}

// Every UTF-16 unit at four places of a candidate that otherwise fits: the middle takes exactly its 18
// characters, a letter of the prefix or the suffix matches its own two ASCII cases only, and a
// separator only itself. No locale, no Unicode case mapping takes part.
TEST_F(ValidUpdateLookup, EveryCodeUnitAtEachPlace) {
    const std::wstring good = prefix + L"1.exe";
    const std::wstring middleAlphabet = L"-.0123456789abcdef";
    struct Place {
        const char *what;
        size_t at;
        std::wstring accepts;
    };
    const size_t folderLetter = 3; // the 'u' of "users"
    const size_t tailK = lookupFolder.size() + 5; // the 'K' of "\ZEVIK"
    const size_t separator = lookupFolder.size(); // the tail's first backslash
    const std::vector<Place> places = {
        {"middle", prefix.size(), middleAlphabet},
        {"letter of the folder", folderLetter, L"uU"},
        {"letter of the tail", tailK, L"Kk"},
        {"separator", separator, L"\\"},
        {"letter of the suffix", good.size() - 1, L"eE"},
    };
    ASSERT_EQ(good[folderLetter], L'u');
    ASSERT_EQ(good[tailK], L'K');
    ASSERT_EQ(good[separator], L'\\');
    for (const Place &place : places) {
        SCOPED_TRACE(place.what);
        std::wstring candidate = good;
        std::wstring wrong;
        int queries = 0, accepted = 0;
        for (unsigned unit = 1; unit <= 0xFFFF; unit++) {
            candidate[place.at] = (wchar_t)unit;
            const bool fits = place.accepts.find((wchar_t)unit) != std::wstring::npos;
            const int result = check(candidate);
            accepted += result;
            queries += calls == "LQ";
            if (result != (fits ? 1 : 0) && wrong.size() < 8) wrong += (wchar_t)unit;
        }
        EXPECT_EQ(accepted, (int)place.accepts.size());
        EXPECT_EQ(queries, (int)place.accepts.size());
        std::string shown;
        for (wchar_t c : wrong) {
            char unitName[16];
            snprintf(unitName, sizeof unitName, " U+%04X", (unsigned)c);
            shown += unitName;
        }
        EXPECT_TRUE(wrong.empty()) << "wrong answer for" << shown;
    }
}

} // namespace
