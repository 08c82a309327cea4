// Updates that write only what changed, under Wine: the patch for a release that changes the service
// only, through the host's exit, leaving the runtime's file as it was; and the same patch on an
// installation that is not its base, which changes nothing and asks the service for the full setup.
#include "setup_fixture.h"

using namespace setuptest;

namespace {

class SetupPatch : public Setup {
protected:
    std::wstring patchProgram() { return binFile(L"..\\setup\\patch\\ZEVIK-1.0.1.exe"); }

    // The patch where the service puts a downloaded update, under the name the host accepts.
    std::wstring placePatch() {
        std::wstring update = updatesFolder() + L"\\ZEVIK-1.0.1.exe";
        return CopyFileW(patchProgram().c_str(), update.c_str(), FALSE) ? update : std::wstring();
    }

    // What the setup program wrote for the service about its last run: "result reason", "" when none.
    std::string outcome() {
        std::string text = readText(localAppData() + L"\\ZEVIK-local\\update-outcome.txt");
        std::smatch result, reason;
        if (!std::regex_search(text, result, std::regex("\nresult ([a-z-]+)\n")) ||
            !std::regex_search(text, reason, std::regex("\nreason ([a-z-]+)\n")))
            return std::string();
        return result[1].str() + " " + reason[1].str();
    }

    void TearDown() override {
        DeleteFileW((localAppData() + L"\\ZEVIK-local\\update-outcome.txt").c_str());
        Setup::TearDown();
    }
};

// The file behind a path: its volume and index, the same for every name of it.
struct FileIdentity {
    DWORD volume = 0, high = 0, low = 0;
    FILETIME written = {};
    bool operator==(const FileIdentity &other) const {
        return volume == other.volume && high == other.high && low == other.low &&
               CompareFileTime(&written, &other.written) == 0;
    }
};

FileIdentity identityOf(const std::wstring &path) {
    FileIdentity identity;
    HANDLE file = CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              NULL, OPEN_EXISTING, 0, NULL);
    BY_HANDLE_FILE_INFORMATION information;
    if (file != INVALID_HANDLE_VALUE && GetFileInformationByHandle(file, &information)) {
        identity.volume = information.dwVolumeSerialNumber;
        identity.high = information.nFileIndexHigh;
        identity.low = information.nFileIndexLow;
        identity.written = information.ftLastWriteTime;
    }
    if (file != INVALID_HANDLE_VALUE) CloseHandle(file);
    return identity;
}

// Every file below FOLDER with its SHA-256: what "nothing changed" is checked against.
std::map<std::wstring, std::string> contentOf(const std::wstring &folder) {
    std::map<std::wstring, std::string> content;
    for (const std::wstring &file : filesBelow(folder)) content[lower(file)] = sha256(folder + L"\\" + file);
    return content;
}

TEST_F(SetupPatch, ServiceOnlyReleaseUpdatesThroughTheHostWithoutRewritingTheRuntime) {
    LONGLONG patchSize = fileSize(patchProgram()), fullSize = fileSize(setupProgram(L"1.0.0"));
    ASSERT_GT(patchSize, 0) << "the build wrote no patch";
    EXPECT_LT(patchSize * 20, fullSize) << "the patch is not small: " << patchSize << " of " << fullSize << " bytes";

    std::wstring folder = defaultFolder();
    std::wstring update = placePatch();
    ASSERT_FALSE(update.empty());
    SetEnvironmentVariableW(L"ZEVIK_UPDATE_INSTALLER", update.c_str()); // 1.0.0's service announces it
    ASSERT_NO_FATAL_FAILURE(installSilently(L"1.0.0"));
    ASSERT_TRUE(waitUntil([&] { return journalCount("announced installer") == 1; }));
    FileIdentity runtime = identityOf(folder + L"\\runtime\\node.exe");
    ASSERT_NE(runtime.low | runtime.high, 0u);

    DWORD oldHost = onlyProcess(folder, L"ZEVIK.exe");
    ASSERT_NE(oldHost, 0u);
    closeThroughMenu(oldHost);
    std::string url = waitPanel(2);
    ASSERT_FALSE(url.empty()) << "1.0.1 opened no panel";
    Panel panel = parsePanel(url);
    ASSERT_NE(panel.port, 0) << url;
    EXPECT_NE(httpGet(panel.port, "/").find("Sürüm 1.0.1"), std::string::npos);
    expectWhole(folder, "1.0.1");
    EXPECT_EQ(regString(UNINSTALL_KEY, L"DisplayVersion"), L"1.0.1");
    EXPECT_TRUE(identityOf(folder + L"\\runtime\\node.exe") == runtime) << "the runtime was written again";
    EXPECT_EQ(outcome(), "installed -");
}

// The patch checks, before it changes anything, that the installation holds every file it does not
// carry; on any mismatch it starts ZEVIK again at once, says nothing, and tells the service to fetch the
// full setup program.
TEST_F(SetupPatch, PatchOnAnInstallationThatIsNotItsBaseChangesNothingAndAsksForTheFullSetup) {
    struct Case {
        const char *name;
        const wchar_t *file; // a file of the installation that the patch would reuse
        bool remove;         // removed, else changed
    } cases[] = {
        {"a reused file changed", L"app\\src\\host.mjs", false},
        {"a reused file missing", L"ZEVIK.ico", true},
    };
    std::wstring folder = defaultFolder();
    size_t panels = 0;
    for (const Case &test : cases) {
        SCOPED_TRACE(test.name);
        ASSERT_TRUE(waitUntil([&] { clearInstallation(); return !exists(folder); }, 10000));
        // 1.0.0 installed and closed again, its panel the next of this test's openings.
        ASSERT_NO_FATAL_FAILURE(installSilently(L"1.0.0", browserUrls(&layout).size() + 1));
        HANDLE host = openForWait(onlyProcess(folder, L"ZEVIK.exe"));
        ASSERT_TRUE(host) << "the installed host does not run";
        PostMessageW(FindWindowW(L"ZEVIKDesktopHost", NULL), WM_CLOSE, 0, 0);
        bool ended = waitExit(host, 60000);
        CloseHandle(host);
        ASSERT_TRUE(ended) << "the installed host did not close";
        panels = browserUrls(&layout).size();
        std::wstring path = folder + L"\\" + test.file;
        if (test.remove) ASSERT_TRUE(DeleteFileW(path.c_str()));
        else ASSERT_TRUE(writeAll(path, readText(path) + "// changed here\n"));
        std::map<std::wstring, std::string> before = contentOf(folder);

        std::wstring update = placePatch();
        ASSERT_FALSE(update.empty());
        // As the host starts it after its exit; a box would hold it open past the bound.
        EXPECT_EQ(run(update, L"", STEP_WAIT), 2u);
        EXPECT_EQ(contentOf(folder), before) << "the patch changed the installation";
        EXPECT_FALSE(exists(folder + L"\\.setup"));
        EXPECT_EQ(regString(UNINSTALL_KEY, L"DisplayVersion"), L"1.0.0");
        EXPECT_EQ(outcome(), "needs-full-setup patch-base");
        EXPECT_FALSE(waitPanel(panels + 1).empty()) << "ZEVIK was not started again";
        stopEverythingIn(folder);
    }

    // Without an installation at all, the patch has nothing to take the rest from. (A host that has just
    // ended holds its folder for a moment under Wine: the removal is tried until it goes.)
    ASSERT_TRUE(waitUntil([&] { clearInstallation(); return !exists(folder); }, 10000));
    DWORD code = run(placePatch(), L"");
    EXPECT_EQ(code, 2u);
    EXPECT_FALSE(exists(folder));
    EXPECT_EQ(outcome(), "needs-full-setup no-installation");
}

} // namespace
