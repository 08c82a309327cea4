// The output reader: the line grammar and decode on their own, then the reader thread against a real
// anonymous pipe, a real window whose queue the test reads, and a real child whose exit code it chooses.
#include "host.h"
#include "reader_child.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

const std::string ADDRESS = "Local development address: ";
const std::string ORIGIN = "http://127.0.0.1:";
// Exactly 32 characters (26 capitals and 6 small letters), the shortest token the grammar accepts;
// dropping one gives the 31-character case.
const std::string TOKEN32 = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdef";
const std::string INSTALLER = "Desktop update installer: ";

// Builds the line without its line ending, which callers add when they feed a stream. Port and
// token go in unchecked, so that wrong ones can be built too.
std::string addressLine(const std::string &port, const std::string &token) {
    return ADDRESS + ORIGIN + port + "/#setup=" + token;
}

// Copies byte for byte without decoding, which is right for ASCII only; expected texts with other
// characters are written as wide literals instead.
std::wstring widen(const std::string &ascii) {
    return std::wstring(ascii.begin(), ascii.end());
}

// ---- The address grammar -------------------------------------------------------------------------

struct GrammarCase {
    const char *name;
    std::string line;
    bool accepted;
};

// Each refused line departs from a fitting one in a single respect, so a wrong answer points at
// one rule. The grammar sees the line after framing: a CR still present here counts as part of the
// token and refuses it.
TEST(AddressGrammar, PortAndTokenBoundaries) {
    // 64 + 62 + 2 = 128 characters, the longest accepted token, ending in the two permitted signs.
    // One more letter gives the 129 case.
    const std::string t128 = std::string(64, 'a') + std::string(62, 'Z') + "-_";
    const GrammarCase cases[] = {
        {"port 1", addressLine("1", TOKEN32), true},
        {"port 65535", addressLine("65535", TOKEN32), true},
        {"port 00080 keeps five digits", addressLine("00080", TOKEN32), true},
        {"port 0", addressLine("0", TOKEN32), false},
        {"port 00000", addressLine("00000", TOKEN32), false},
        {"port 65536", addressLine("65536", TOKEN32), false},
        {"port 99999", addressLine("99999", TOKEN32), false},
        {"six digits with leading zeros", addressLine("000080", TOKEN32), false},
        {"six digits", addressLine("123456", TOKEN32), false},
        {"no port", addressLine("", TOKEN32), false},
        {"sign before the port", addressLine("+80", TOKEN32), false},
        {"token 31", addressLine("80", TOKEN32.substr(1)), false},
        {"token 32", addressLine("80", TOKEN32), true},
        {"token 128 with - and _", addressLine("80", t128), true},
        {"token 129", addressLine("80", t128 + "a"), false},
        {"empty token", addressLine("80", ""), false},
        {"token with .", addressLine("80", TOKEN32 + "."), false},
        {"token with =", addressLine("80", TOKEN32 + "="), false},
        {"token with ~", addressLine("80", "~" + TOKEN32), false},
        {"token with %", addressLine("80", TOKEN32.substr(0, 10) + "%41" + TOKEN32), false},
        {"token with a blank", addressLine("80", TOKEN32 + " "), false},
        {"token with CR", addressLine("80", TOKEN32 + "\r"), false},
        {"token with a byte above 0x7F", addressLine("80", TOKEN32 + "\xc3\xa7"), false},
        {"prefix in other case", "local development address: " + ORIGIN + "80/#setup=" + TOKEN32, false},
        {"prefix without its blank", "Local development address:" + ORIGIN + "80/#setup=" + TOKEN32, false},
        {"prefix with two blanks", "Local development address:  " + ORIGIN + "80/#setup=" + TOKEN32, false},
        {"leading blank", " " + addressLine("80", TOKEN32), false},
        {"byte-order mark first", "\xef\xbb\xbf" + addressLine("80", TOKEN32), false},
        {"host name", ADDRESS + "http://localhost:80/#setup=" + TOKEN32, false},
        {"other loopback address", ADDRESS + "http://127.0.0.2:80/#setup=" + TOKEN32, false},
        {"https", ADDRESS + "https://127.0.0.1:80/#setup=" + TOKEN32, false},
        {"path before the fragment", ADDRESS + ORIGIN + "80/x#setup=" + TOKEN32, false},
        {"fragment in other case", ADDRESS + ORIGIN + "80/#Setup=" + TOKEN32, false},
        {"query in place of fragment", ADDRESS + ORIGIN + "80/?setup=" + TOKEN32, false},
        {"prefix alone", ADDRESS, false},
    };
    // EXPECT rather than ASSERT, so one wrong answer does not hide the cases after it.
    for (const GrammarCase &c : cases)
        EXPECT_EQ(isAddressLine(c.line.c_str()) != 0, c.accepted) << c.name << ": " << c.line;
}

// Only the prefix is judged here, and what follows it is left open: the prefix with nothing after
// it is accepted, and the stream test below expects it to be announced as an empty text.
TEST(AddressGrammar, InstallerPrefixIsExact) {
    EXPECT_TRUE(isInstallerLine((INSTALLER + "C:\\x.exe").c_str()));
    EXPECT_TRUE(isInstallerLine(INSTALLER.c_str()));
    EXPECT_FALSE(isInstallerLine("desktop update installer: C:\\x.exe"));
    EXPECT_FALSE(isInstallerLine("Desktop update installer:C:\\x.exe"));
    EXPECT_FALSE(isInstallerLine(" Desktop update installer: C:\\x.exe"));
    EXPECT_FALSE(isInstallerLine("Desktop update installer"));
}

// ---- decode ----------------------------------------------------------------------------------------

struct DecodeCase {
    const char *name;
    std::string bytes;
    std::wstring expected; // empty with refused = true means null
    bool refused;
};

// One bad sequence refuses the whole text instead of being replaced or cut off: "ab" followed by a
// stray 0x80 gives null, not "ab".
TEST(Decode, WellFormednessDecidesTheWholeText) {
    const DecodeCase cases[] = {
        {"ascii", "abc", L"abc", false},
        {"empty", "", L"", false},
        {"two-byte", "\xc3\xa7", L"\u00e7", false},
        {"three-byte", "\xe2\x80\x94", L"\u2014", false},
        {"four-byte gives a surrogate pair", "\xf0\x9f\x98\x80", L"\xd83d\xde00", false},
        {"largest scalar", "\xf4\x8f\xbf\xbf", L"\xdbff\xdfff", false},
        {"overlong two-byte", "a\xc0\xaf", L"", true},
        {"overlong three-byte", "\xe0\x80\xaf", L"", true},
        {"overlong four-byte", "\xf0\x80\x80\xaf", L"", true},
        {"encoded surrogate", "\xed\xa0\x80", L"", true},
        {"above U+10FFFF", "\xf4\x90\x80\x80", L"", true},
        {"F5 lead byte", "\xf5\x80\x80\x80", L"", true},
        {"stray continuation", "ab\x80", L"", true},
        {"truncated at the end", "ab\xe2\x80", L"", true},
        {"missing continuation inside", "\xe2\x80" "abc", L"", true},
    };
    for (const DecodeCase &c : cases) {
        // The result is a heap string that the caller frees. A refusal gives null, which free
        // accepts, so one free serves both branches.
        wchar_t *result = decode(c.bytes.c_str());
        if (c.refused) {
            EXPECT_EQ(result, nullptr) << c.name;
        } else {
            ASSERT_NE(result, nullptr) << c.name;
            EXPECT_EQ(std::wstring(result), c.expected) << c.name;
        }
        free(result);
    }
}

TEST(Decode, AtMost32768UnitsWithTheTerminator) {
    // 32767 letters and the terminator make 32768 units, the most that is accepted; the letter
    // added further down makes 32769 and is refused.
    std::string ascii(32767, 'x');
    wchar_t *result = decode(ascii.c_str());
    ASSERT_NE(result, nullptr);
    EXPECT_EQ(wcslen(result), 32767u);
    free(result);

    ascii += 'x';
    EXPECT_EQ(decode(ascii.c_str()), nullptr);

    // Pairs count two units each: 16383 pairs, one more unit and the terminator make exactly 32768.
    std::string pairs;
    // Each round adds four bytes but two UTF-16 units. 16383 pairs are 32766 units from 65532
    // bytes, so the accepted result shows that the limit counts units, not bytes.
    for (int i = 0; i < 16383; i++) pairs += "\xf0\x9f\x98\x80";
    result = decode((pairs + "x").c_str());
    ASSERT_NE(result, nullptr);
    EXPECT_EQ(wcslen(result), 32767u);
    free(result);
    // The two-byte letter is one unit, so the total is 32766 + 1 + 1 and the terminator, 32769,
    // one too many.
    EXPECT_EQ(decode((pairs + "\xc3\xa7" "x").c_str()), nullptr);
}

// ---- The reader thread -------------------------------------------------------------------------------

struct Received {
    UINT msg;
    std::wstring text;
    DWORD exitCode;
    // The notice's own parameter, kept apart from the item: the tests expect the exit code here
    // for MSG_EXITED and 0 for the other kinds.
    WPARAM wParam;
};

// A reader run: a window of this thread, the pipe whose write end the test holds, and a child process
// that lives until the test closes its standard input and then exits with the chosen code.
class ReaderRun : public ::testing::Test {
protected:
    // Null whenever the test holds no write end; closeOutput resets it so that TearDown does not
    // close the same handle twice. childInput follows the same rule.
    HANDLE outWrite = NULL;
    HANDLE childInput = NULL;
    HANDLE thread = NULL;
    std::vector<Received> received;

    // The reader posts to the global window, so it has to exist before startReader. It belongs to
    // the test's thread, whose queue pump reads.
    void SetUp() override {
        window = makeNoticeWindow(L"ReaderTestWindow");
        ASSERT_NE(window, nullptr);
    }

    // The order matters. Closing both write ends lets the reader reach the end of its stream and
    // the child exit, which frees the reader from its waits. Only after the thread has been waited
    // for are the child handle and the window it uses given up.
    void TearDown() override {
        if (outWrite) CloseHandle(outWrite);
        if (childInput) CloseHandle(childInput);
        if (thread) {
            WaitForSingleObject(thread, 10000);
            CloseHandle(thread);
        }
        if (child) CloseHandle(child);
        child = NULL;
        if (window && IsWindow(window)) DestroyWindow(window);
        window = NULL;
        // The hand-over outlives a single run, so items nobody took would show up in the next one.
        // Each round takes one item of whichever kind is at the front, until all three kinds are
        // refused.
        while (takeHandover(MSG_ADDRESS, NULL, NULL) || takeHandover(MSG_UPDATE, NULL, NULL) ||
               takeHandover(MSG_EXITED, NULL, NULL)) {
        }
    }

    // Called before startReader in every test, because the reader waits on the global child and
    // asks for its exit code.
    void startChild(DWORD exitCode) {
        child = startStubChild(exitCode, &childInput);
        ASSERT_NE(child, nullptr);
    }

    // Neither end can be inherited: another process holding a copy of the write end would keep the
    // stream open after closeOutput. The read end goes to the thread, and this side does not close
    // it.
    void startReader() {
        SECURITY_ATTRIBUTES plain = {sizeof plain, NULL, FALSE};
        HANDLE outRead = NULL;
        ASSERT_TRUE(CreatePipe(&outRead, &outWrite, &plain, 0));
        thread = CreateThread(NULL, 0, readOutput, outRead, 0, NULL);
        ASSERT_NE(thread, nullptr);
    }

    // Gives false once the reader has closed its end, which the overrun test uses as its signal.
    // The call can block while the pipe is full, until the reader takes bytes out.
    bool write(const std::string &bytes) {
        DWORD written = 0;
        return WriteFile(outWrite, bytes.data(), (DWORD)bytes.size(), &written, NULL) &&
               written == bytes.size();
    }

    void closeOutput() {
        CloseHandle(outWrite);
        outWrite = NULL;
    }

    // The child lives until its standard input ends, so this close is what makes it exit with the
    // code given to startChild.
    void endChild() {
        CloseHandle(childInput);
        childInput = NULL;
    }

    // Reads this thread's queue for up to the given time, taking each notice's item from the hand-over.
    // Returns true once MSG_EXITED has arrived.
    bool pump(DWORD milliseconds) {
        // Unsigned subtraction from this start value stays right even when the tick counter wraps
        // to 0 during the wait.
        DWORD start = GetTickCount();
        for (;;) {
            MSG msg;
            // The filter is a range of message numbers, so MSG_EXITED has to lie between these two
            // for the return below to be reached.
            while (PeekMessageW(&msg, window, MSG_ADDRESS, MSG_UPDATE, PM_REMOVE)) {
                Received r = {msg.message, L"", 0, msg.wParam};
                wchar_t *text = NULL;
                // A notice without a matching item is dropped and not recorded. The text taken
                // belongs to this side, hence the free; it may be null, as for an exit report.
                if (takeHandover(msg.message, &text, &r.exitCode)) {
                    if (text) r.text = text;
                    free(text);
                    received.push_back(r);
                    if (msg.message == MSG_EXITED) return true;
                }
            }
            // Checked after the queue has been emptied, so even a very short limit takes the
            // notices already waiting.
            if (GetTickCount() - start >= milliseconds) return false;
            // Waits for a posted message and nothing else. The 20 ms cap brings the loop back to
            // its time check when none comes.
            MsgWaitForMultipleObjects(0, NULL, FALSE, 20, QS_POSTMESSAGE);
        }
    }

    // Feeds the stream, ends it, ends the child, and collects everything up to MSG_EXITED.
    void run(const std::string &stream, DWORD exitCode = 0) {
        // Child first, then reader, then the bytes. Both ends are closed at the finish because the
        // exit report needs the stream to be over and the child to have exited.
        startChild(exitCode);
        startReader();
        ASSERT_TRUE(write(stream));
        closeOutput();
        endChild();
        ASSERT_TRUE(pump(20000));
    }

    // Drops the exit report only from the last place. One that arrived earlier would stay in the
    // list and make the comparison fail.
    std::vector<Received> announcements() const {
        std::vector<Received> result(received.begin(), received.end());
        if (!result.empty() && result.back().msg == MSG_EXITED) result.pop_back();
        return result;
    }
};

struct StreamCase {
    const char *name;
    std::string stream;
    std::vector<std::pair<UINT, std::wstring>> expected;
};

TEST_F(ReaderRun, FramingAndAnnouncementsInOrder) {
    const std::string a1 = addressLine("8080", TOKEN32);
    const std::string a2 = addressLine("00080", TOKEN32 + "xyz");
    // The announced text is the line without its prefix, otherwise unchanged: port 00080 in the
    // second address keeps its zeros.
    const std::wstring u1 = widen(a1.substr(ADDRESS.size()));
    const std::wstring u2 = widen(a2.substr(ADDRESS.size()));
    // Framing removes one CR before the LF, so CR CR LF leaves a CR that spoils the token. A last
    // line without LF is not announced. A zero byte cuts the line: after a whole address the rest
    // is ignored, but after 20 token characters the token is too short. The explicit lengths keep
    // those zero bytes in the strings.
    const StreamCase cases[] = {
        {"LF", a1 + "\n", {{MSG_ADDRESS, u1}}},
        {"CR LF", a1 + "\r\n", {{MSG_ADDRESS, u1}}},
        {"CR CR LF keeps one CR", a1 + "\r\r\n", {}},
        {"partial last line", "noise\n" + a1, {}},
        {"ordinary lines around", "hello\n\n\r\n" + a1 + "\nbye\n", {{MSG_ADDRESS, u1}}},
        {"two addresses both forwarded", a1 + "\n" + a2 + "\n", {{MSG_ADDRESS, u1}, {MSG_ADDRESS, u2}}},
        {"zero byte ends the text", a1 + std::string("\0trailing", 9) + "\n", {{MSG_ADDRESS, u1}}},
        {"zero byte inside the token", addressLine("80", TOKEN32.substr(0, 20)) + std::string("\0", 1) +
                                          TOKEN32 + "\n",
         {}},
        {"byte-order mark before the first line", "\xef\xbb\xbf" + a1 + "\n", {}},
        {"installer lines in order",
         INSTALLER + "C:\\a\xc3\xa7.exe\n" + INSTALLER + "C:\\b.exe\r\n",
         {{MSG_UPDATE, L"C:\\a\u00e7.exe"}, {MSG_UPDATE, L"C:\\b.exe"}}},
        {"installer with nothing after its prefix", INSTALLER + "\n", {{MSG_UPDATE, L""}}},
        {"installer path not well-formed", INSTALLER + "C:\\\xc0\xaf.exe\n" + a1 + "\n", {{MSG_ADDRESS, u1}}},
        {"kinds interleaved", INSTALLER + "x\n" + a1 + "\n" + INSTALLER + "y\n",
         {{MSG_UPDATE, L"x"}, {MSG_ADDRESS, u1}, {MSG_UPDATE, L"y"}}},
    };
    for (const StreamCase &c : cases) {
        SCOPED_TRACE(c.name);
        // Gives each case its own window, pipe and child, and an empty hand-over. TearDown does
        // not touch received, so it is cleared separately; the last case is cleaned up by the
        // framework's own TearDown call.
        TearDown();
        received.clear();
        SetUp();
        run(c.stream);
        std::vector<Received> got = announcements();
        // Fatal, because the loop below indexes expected by the number of texts received.
        ASSERT_EQ(got.size(), c.expected.size());
        for (size_t i = 0; i < got.size(); i++) {
            EXPECT_EQ(got[i].msg, c.expected[i].first);
            EXPECT_EQ(got[i].text, c.expected[i].second);
            EXPECT_EQ(got[i].wParam, 0u);
        }
    }
}

TEST_F(ReaderRun, ExitCodeOfTheChildIsReportedLast) {
    // The code is above 2147483647, the largest signed 32-bit value, so a signed or narrowed step
    // on the way would show in one of the two comparisons below.
    run(addressLine("80", TOKEN32) + "\n", 3221225477u); // an access violation's code survives whole
    ASSERT_FALSE(received.empty());
    EXPECT_EQ(received.back().msg, MSG_EXITED);
    EXPECT_EQ(received.back().exitCode, 3221225477u);
    EXPECT_EQ(received.back().wParam, (WPARAM)3221225477u);
    // One address and one exit report, nothing more.
    EXPECT_EQ(received.size(), 2u);
}

TEST_F(ReaderRun, LongestLineIsExaminedAndOneByteMoreEndsTheStream) {
    // 32767 bytes before the LF, the last of them a CR: an installer line, examined normally.
    const size_t pathBytes = LINE_MAX - INSTALLER.size() - 1;
    // With the 32767 bytes named above, the 26-byte prefix and the CR leave 32740 bytes of path.
    // The CR counts towards the limit but is not part of the announced text.
    const std::string path(pathBytes, 'p');
    startChild(5);
    startReader();
    ASSERT_TRUE(write(INSTALLER + path + "\r\n"));

    // Then a line whose 32768th byte is no LF: the reader closes its end at once, without waiting for the
    // rest of the line, so the test's further writes fail while the child still runs.
    ASSERT_TRUE(write(std::string(LINE_MAX, 'x')));
    // Until this byte the line could still have ended with an LF, so the reader must have kept its
    // end open and the write has to succeed.
    ASSERT_TRUE(write("x"));
    bool writeFailed = false;
    DWORD start = GetTickCount();
    // The reader closes its end in its own time, and until then further lines still fit into the
    // pipe, so the write is repeated for up to 30 seconds.
    while (!writeFailed && GetTickCount() - start < 30000) {
        writeFailed = !write(addressLine("80", TOKEN32) + "\n");
        // Paces the attempts and collects the update notice of the first line meanwhile.
        pump(20);
    }
    EXPECT_TRUE(writeFailed);
    EXPECT_FALSE(pump(300)); // no exit report while the child lives
    endChild();
    ASSERT_TRUE(pump(20000));
    std::vector<Received> got = announcements();
    ASSERT_EQ(got.size(), 1u); // the address written after the overrun is never read
    EXPECT_EQ(got[0].msg, MSG_UPDATE);
    EXPECT_EQ(got[0].text, widen(path));
    EXPECT_EQ(received.back().exitCode, 5u);
}

// Closing the output and ending the child are separate events: the first lets the reader finish
// its stream, but the report waits for the second, since there is no exit code before it.
TEST_F(ReaderRun, OutputClosedWhileTheChildRunsWaitsForItsExit) {
    startChild(7);
    startReader();
    ASSERT_TRUE(write(addressLine("80", TOKEN32) + "\n"));
    closeOutput();
    // Runs for the whole second, because pump returns early only on an exit notice.
    EXPECT_FALSE(pump(1000)); // the address arrives, the exit does not
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0].msg, MSG_ADDRESS);
    endChild();
    ASSERT_TRUE(pump(20000));
    EXPECT_EQ(received.back().exitCode, 7u);
}

TEST_F(ReaderRun, NoticesOnlyTakeTheOldestItemOfTheirKind) {
    startChild(0);
    startReader();
    ASSERT_TRUE(write(addressLine("80", TOKEN32) + "\n" + INSTALLER + "u\n"));
    closeOutput();
    endChild();
    // Once the thread has ended, address, update and exit are all queued, so the takes below do
    // not race with the reader. The window messages stay unread; the hand-over is asked directly.
    ASSERT_EQ(WaitForSingleObject(thread, 20000), WAIT_OBJECT_0);
    // A stray notice of another kind, or one with nothing waiting, takes nothing.
    wchar_t *text = NULL;
    // Differs from the expected 0, so the check of the exit code below cannot pass on this
    // starting value.
    DWORD code = 99;
    // An update is waiting, but behind the address. A kind that is not at the front is refused,
    // which keeps texts in the order they were written.
    EXPECT_FALSE(takeHandover(MSG_UPDATE, &text, &code));
    EXPECT_FALSE(takeHandover(MSG_EXITED, &text, &code));
    EXPECT_TRUE(takeHandover(MSG_ADDRESS, &text, &code));
    EXPECT_EQ(std::wstring(text), widen(ORIGIN) + L"80/#setup=" + widen(TOKEN32));
    free(text);
    // The address is gone and the update is now at the front, so a second address notice takes
    // nothing.
    EXPECT_FALSE(takeHandover(MSG_ADDRESS, &text, &code));
    EXPECT_TRUE(takeHandover(MSG_UPDATE, &text, &code));
    EXPECT_EQ(std::wstring(text), L"u");
    free(text);
    // A null text pointer is allowed for a caller that wants only the code.
    EXPECT_TRUE(takeHandover(MSG_EXITED, NULL, &code));
    EXPECT_EQ(code, 0u);
    EXPECT_FALSE(takeHandover(MSG_EXITED, NULL, &code));
}

} // namespace
