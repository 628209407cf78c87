/*
 * Checks the crash report writer by writing real reports into a temporary directory and comparing
 * the resulting text byte by byte, including the \r\n line ends and the blank lines that close
 * sections. The fixture opens a report before each of its tests, reads it back through a second
 * stream while the writer still holds it, and deletes the directory afterwards. Section depth is
 * state that carries over between calls, so several tests prove that it returned to the top by
 * looking for a later section header. The remaining tests build an ExceptionHandler directly and
 * check its path building and the order in which it notifies clients.
 */
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "crash/handler/ExceptionHandler.h"
#include "crash/handler/ReportWriter.h"
#include "crash/platform/ThreadSnapshot.h"

namespace {

using Vey::Debug::ReportWriter;

class ReportWriterTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp overwrites the X characters in place, so this has to be a writable array and not
        // a pointer to a literal.
        char pattern[] = "/tmp/vey-report-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        mDir = pattern;
        mPath = mDir + "/report.txt";
        ASSERT_TRUE(mWriter.OpenReport(mPath.c_str()));
    }
    void TearDown() override {
        mWriter.CloseReport();
        std::system(("rm -rf '" + mDir + "'").c_str());
    }
    // Flushes first, because the file is read through a separate stream and would otherwise miss
    // text still buffered in the writer. Binary mode keeps each \r\n as written.
    std::string contents() {
        mWriter.Flush();
        std::ifstream in(mPath, std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

    std::string mDir;
    std::string mPath;
    ReportWriter mWriter;
};

TEST_F(ReportWriterTest, NestedSectionWritesNoHeaderButABlankLine) {
    EXPECT_FALSE(mWriter.OpenReport(mPath.c_str())) << "one report at a time";
    mWriter.BeginSection("Outer");
    mWriter.BeginSection("Inner");
    mWriter.WriteKeyValue("key", "value");
    mWriter.EndSection("Inner");
    mWriter.EndSection("Outer");
    // Each EndSection adds one blank line, also for the nested section that got no header: the two
    // empty lines after "key: value" belong to Inner and Outer in that order.
    EXPECT_EQ(contents(), "[Outer]\r\nkey: value\r\n\r\n\r\n");
}

TEST_F(ReportWriterTest, OverlongFormattedValueBecomesBufferTooSmall) {
    const std::string longText(1100, 'x');
    // The key is still written when its value does not fit. The placeholder takes the value's
    // place, the call returns false, and the next line starts normally.
    EXPECT_FALSE(mWriter.WriteKeyValueFormatted("Key", "%s", longText.c_str()));
    EXPECT_TRUE(mWriter.WriteKeyValueFormatted("Short", "%d", 5));
    EXPECT_EQ(contents(), "Key: <buffer too small>\r\nShort: 5\r\n");
}

TEST_F(ReportWriterTest, MemoryViewNearZeroIsInvalid) {
    mWriter.WriteMemoryView(0x100, 32, 0x100);
    EXPECT_EQ(contents(), "0000000000000100 | Address appears to be invalid.\r\n");
}

TEST_F(ReportWriterTest, MemoryViewMarksTheHighlightAndBlanksOutsideTheRange) {
    // The alignment fixes where the rows break. Rows start at multiples of 16, so the expected
    // text below holds only if bytes[0] sits on such a boundary.
    alignas(16) unsigned char bytes[32];
    for (int i = 0; i < 32; ++i) {
        bytes[i] = static_cast<unsigned char>('A' + i);
    }
    // Starts in the middle of a row: 16 bytes from offset 8 cover the second half of one row and
    // the first half of the next. The first byte shown is 'A' + 8 = 'I' (49), and the highlight
    // one byte later is 'J' (4a).
    const uint64_t start = reinterpret_cast<uint64_t>(bytes) + 8;
    mWriter.WriteMemoryView(start, 16, start + 1);
    const std::string text = contents();
    std::istringstream lines(text);
    std::vector<std::string> all;
    for (std::string line; std::getline(lines, line);) {
        all.push_back(line);
    }
    ASSERT_EQ(all.size(), 2u) << text;
    char address[32];
    std::snprintf(address, sizeof(address), "%016llx |", static_cast<unsigned long long>(start - 8));
    // The address column is 16 hex digits plus " |", 18 characters, and shows the row's aligned
    // start, not the requested address.
    EXPECT_EQ(all[0].substr(0, 18), address);
    // Every byte cell is three characters wide, so the eight bytes before the range leave 24
    // spaces. The highlight's brackets take the place of the separating spaces, which keeps the
    // columns aligned. The \r remains because getline splits at \n alone.
    EXPECT_EQ(all[0].substr(18), std::string(24, ' ') + " 49<4a>4b 4c 4d 4e 4f 50 |         IJKLMNOP |\r");
    EXPECT_EQ(all[1].substr(18),
              " 51 52 53 54 55 56 57 58" + std::string(24, ' ') + " | QRSTUVWX         |\r");
}

TEST_F(ReportWriterTest, ProcessListIsOffByDefault) {
    EXPECT_FALSE(mWriter.WriteProcessList());
    EXPECT_EQ(
        contents(),
        "kOptionReportProcessList is currently disabled. Use ReportWriter::SetOption to enable it.\r\n");
}

TEST_F(ReportWriterTest, RegistersInTheirOrder) {
    uint64_t registers[17];
    for (int i = 0; i < 17; ++i) {
        // Each register holds its own index, so the printed number reveals which slot a label was
        // read from: r8 must show 8.
        registers[i] = static_cast<uint64_t>(i);
    }
    mWriter.WriteRegisters(registers);
    const std::string text = contents();
    EXPECT_EQ(text.substr(0, 26), "rax: 0000000000000000\r\nrbx");
    EXPECT_NE(text.find("r8 : 0000000000000008\r\n"), std::string::npos);
    EXPECT_EQ(text.find("rip"), std::string::npos);
}

TEST_F(ReportWriterTest, ThreadListShowsTheSnapshotsTakenAndAsksNoThreadAgain) {
    // Made-up threads: asking them would find nobody, so every line comes from the snapshots.
    Vey::Debug::Platform::ThreadSnapshot taken[3];
    taken[0].sysThreadId = 0x3FFFFF01u;
    taken[0].valid = true;
    taken[0].callstack[0] = reinterpret_cast<void*>(0x1234);
    taken[0].callstackCount = 1;
    taken[1].sysThreadId = 0x3FFFFF02u; // did not answer
    taken[2].sysThreadId = 0x3FFFFF03u; // the crashed thread
    mWriter.SetExceptionThread(nullptr, 0x3FFFFF03u);
    mWriter.SetThreadSnapshots(taken, 3);
    // The three snapshots cover the three kinds of line: a thread with a stack, one without an
    // answer, and the exception thread. Just the first yields a "Callstack:" block, hence the
    // count of one below.
    EXPECT_TRUE(mWriter.WriteThreadList());
    // The writer belongs to the fixture and outlives the local array, so it is detached from the
    // snapshots before they go out of scope.
    mWriter.SetThreadSnapshots(nullptr, 0);
    const std::string text = contents();
    EXPECT_NE(text.find("SysThreadId (DWORD): 1073741569, "), std::string::npos) << text;
    EXPECT_NE(text.find("SysThreadId (DWORD): 1073741570, "), std::string::npos) << text;
    EXPECT_NE(text.find("SysThreadId (DWORD): 1073741571 (exception thread)"), std::string::npos) << text;
    EXPECT_NE(text.find("1234\r\n", text.find("Callstack:")), std::string::npos) << text;
    size_t stacks = 0;
    for (size_t at = text.find("Callstack:"); at != std::string::npos; at = text.find("Callstack:", at + 1)) {
        ++stacks;
    }
    EXPECT_EQ(stacks, 1u) << text;
}

// What may be given to another user holds only what was written while copying: the report's own
// sections (memory, registers) never reach it, and what is copied never reaches the file. A copy
// left with a section open is closed at its end.
TEST_F(ReportWriterTest, ShareableCopyHoldsOnlyWhatWasWrittenForIt) {
    // The text is exactly 16 characters and aligned, so it fills one row of the memory view and
    // can be found unbroken in the file later.
    alignas(16) const char secret[] = "S3CR3T-IN-MEMORY";
    const uint64_t registers[16] = {reinterpret_cast<uint64_t>(secret), 0x5452434553585956ull};
    mWriter.BeginSection("Exception info");
    mWriter.WriteKeyValue("Type", "Access violation");
    mWriter.EndSection("Exception info");
    for (const char* hidden : {"Stack data", "Registers", "Register memory"}) {
        mWriter.BeginSection(hidden);
        mWriter.BeginSection("Inner");
        mWriter.WriteMemoryView(reinterpret_cast<uint64_t>(secret), 16, 0);
        mWriter.WriteRegisters(registers);
        mWriter.WriteRegisterMemory(registers);
        // Left open, as by a step that faulted.
        mWriter.EndOpenSections();
    }
    mWriter.BeginShareableCopy();
    mWriter.BeginSection("Modules");
    mWriter.WriteText("libc.so.6", true);
    mWriter.EndSection("Modules");
    mWriter.BeginSection("Call stack");
    mWriter.BeginSection("Callstack entry");
    mWriter.WriteText("main + 4", true);
    // Two sections are open here, so closing them adds the two blank lines after "main + 4". "Open
    // files" then gets a header in the file, which it would not if the depth had stayed above
    // zero.
    mWriter.EndShareableCopy();
    mWriter.BeginSection("Open files");
    mWriter.WriteText("/etc/shadow", true);
    mWriter.EndSection("Open files");
    const std::string file = contents();
    EXPECT_EQ(mWriter.GetShareableText(),
              "[Modules]\r\nlibc.so.6\r\n\r\n[Call stack]\r\nmain + 4\r\n\r\n\r\n");
    for (const char* section : {"[Stack data]", "[Registers]", "[Register memory]", "[Open files]"}) {
        EXPECT_NE(file.find(std::string(section) + "\r\n"), std::string::npos) << section << " at the top";
    }
    for (const char* copied : {"[Modules]", "libc.so.6", "main + 4"}) {
        EXPECT_EQ(file.find(copied), std::string::npos) << copied;
    }
    EXPECT_NE(file.find("S3CR3T-IN-MEMORY"), std::string::npos);
    // A new report starts a new copy.
    mWriter.CloseReport();
    ASSERT_TRUE(mWriter.OpenReport(mPath.c_str()));
    EXPECT_TRUE(mWriter.GetShareableText().empty());
}

// A step writes through the handler's writer as it always did, but all of it lands in the step's own
// writer: the file, the open sections and the copy stay as the handler left them; the step reads a
// copy of the shareable text. Another thread writes nothing into an open report.
TEST_F(ReportWriterTest, AStepsWritesGoToItsOwnWriterAndNoOtherThreadWritesIntoTheReport) {
    mWriter.BeginShareableCopy();
    mWriter.BeginSection("Modules");
    mWriter.WriteText("libc.so.6", true);
    mWriter.EndShareableCopy();
    mWriter.BeginSection("Extra");
    // Elements of max_align_t give the area an alignment fit for any ordinary object. The size is
    // rounded up to whole elements, so the area is never smaller than 5 MiB.
    std::vector<std::max_align_t> area(((5u << 20) + sizeof(std::max_align_t) - 1) /
                                       sizeof(std::max_align_t));
    Vey::Debug::StepWriter* step =
        Vey::Debug::StepWriter::MakeIn(area.data(), area.size() * sizeof(std::max_align_t), mWriter);
    ASSERT_NE(step, nullptr);
    // The refused call is given the same area, and the step built there must stay usable, as the
    // rest of the test relies on it.
    EXPECT_EQ(Vey::Debug::StepWriter::MakeIn(area.data(), 1024, mWriter), nullptr) << "does not fit";
    std::string seenCopy;
    std::thread([&] {
        // The redirection holds for the thread that creates the scope. The second thread below has
        // no scope, and its write is refused.
        const ReportWriter::StepScope scope(step);
        mWriter.BeginSection("Inner");
        mWriter.WriteKeyValue("from", "step");
        // Closes two sections, Inner and the Extra that was already open when the step was made,
        // which gives two blank lines in the step's output. The handler's own Extra stays open, so
        // "own" still lands inside it.
        mWriter.EndOpenSections();
        EXPECT_FALSE(mWriter.CloseReport());
        EXPECT_FALSE(mWriter.OpenReport((mDir + "/other.txt").c_str()));
        mWriter.BeginShareableCopy();
        mWriter.WriteText("into the copy", true);
        seenCopy = std::string(mWriter.GetShareableText());
    }).join();
    std::thread([&] { EXPECT_FALSE(mWriter.WriteText("from another thread", true)); }).join();
    EXPECT_EQ(step->Output(), "from: step\r\n\r\n\r\ninto the copy\r\n");
    EXPECT_EQ(seenCopy, "[Modules]\r\nlibc.so.6\r\n\r\n");
    // The object lives inside the area and does not own its memory, so it is destroyed by hand,
    // after its output was compared and before the vector frees the storage.
    step->~StepWriter();
    mWriter.WriteText("own", true);
    mWriter.EndSection("Extra");
    EXPECT_EQ(contents(), "[Extra]\r\nown\r\n\r\n");
    EXPECT_EQ(mWriter.GetShareableText(), "[Modules]\r\nlibc.so.6\r\n\r\n");
    EXPECT_FALSE(::access((mDir + "/other.txt").c_str(), F_OK) == 0);
}

TEST(ReportPath, RelativeReportPathLandsInTheDirectory) {
    Vey::Debug::ExceptionHandler handler(false);
    handler.SetReportDirectory("/var/logs");
    handler.SetReportPath("App.exe.txt");
    char path[260];
    handler.GetReportPath(path, sizeof(path), Vey::Debug::kReportTypeText);
    EXPECT_STREQ(path, "/var/logs/App.exe.txt");
    handler.GetReportPath(path, sizeof(path), Vey::Debug::kReportTypeMiniDump);
    // The last extension alone is swapped: ".txt" becomes ".mdmp" while ".exe" stays. An unknown
    // type such as 3 gives length 0.
    EXPECT_STREQ(path, "/var/logs/App.exe.mdmp");
    EXPECT_EQ(handler.GetReportPath(path, sizeof(path), 3), 0u);
}

TEST(ReportPath, GeneratedNameHasPrefixDateAndTime) {
    Vey::Debug::ExceptionHandler handler(false);
    handler.SetReportDirectory("/r/");
    char path[260];
    handler.GenerateReportPath(path, sizeof(path), Vey::Debug::kReportTypeMiniDump);
    const std::string text = path;
    // The directory already ends in a slash, so no second one may appear. Searching backwards from
    // position 0 can match at the very start only, which makes this a prefix test.
    EXPECT_EQ(text.rfind("/r/xcpt ", 0), 0u) << text;
    EXPECT_EQ(text.substr(text.size() - 5), ".mdmp");
}

// Appends "name:event" to a log shared by several clients, so one vector shows the order of calls
// across them. The log is not owned and must outlive the client.
class RecordingClient : public Vey::Debug::ExceptionHandlerClient {
public:
    RecordingClient(std::vector<std::string>* log, std::string name) : mLog(log), mName(std::move(name)) {}
    void Notify(Vey::Debug::ExceptionHandler*, int eventId) override {
        mLog->push_back(mName + ":" + std::to_string(eventId));
    }

private:
    std::vector<std::string>* mLog;
    std::string mName;
};

TEST(Clients, PrioritiesOrderBeginAndEndSeparately) {
    Vey::Debug::ExceptionHandler handler(false);
    std::vector<std::string> log;
    RecordingClient a(&log, "a");
    RecordingClient b(&log, "b");
    handler.AddClient(&a, true, 5);
    // The priority packs two 32-bit halves. Both clients have 5 in the low half, while the high
    // half is 0 for a and 0xFFFFFFFF for b. That gives a before b at the beginning and b before a
    // at the end.
    handler.AddClient(&b, true, (static_cast<uint64_t>(0xFFFFFFFFu) << 32) | 5);
    handler.AddClient(&b, true, 0); // already present: nothing
    log.clear();
    handler.NotifyClients(Vey::Debug::kExceptionHandlingBegin);
    handler.NotifyClients(Vey::Debug::kExceptionHandlingEnd);
    EXPECT_EQ(log, (std::vector<std::string>{"a:0", "b:0", "b:1", "a:1"}));
    // Passing false takes the client out, so b alone is notified afterwards.
    handler.AddClient(&a, false, 0);
    log.clear();
    handler.NotifyClients(Vey::Debug::kExceptionHandlingBegin);
    EXPECT_EQ(log, (std::vector<std::string>{"b:0"}));
}

// The report is written under exactly the name the handler hands on, or not at all.
TEST_F(ReportWriterTest, LongPathsAreWrittenWholeOrRefused) {
    ASSERT_TRUE(mWriter.CloseReport());
    const std::string folder = mDir + "/";
    // Pads the whole path to 259 characters, the longest accepted here. With a 23-character folder
    // the name has 236 characters, which stays below the usual 255-character limit of the file
    // system, so the length check under test is the writer's.
    const std::string fits = folder + std::string(259 - folder.size(), 'r');
    ReportWriter writer;
    ASSERT_TRUE(writer.OpenReport(fits.c_str()));
    EXPECT_TRUE(writer.WriteText("line", true));
    EXPECT_TRUE(writer.CloseReport());
    EXPECT_EQ(access(fits.c_str(), F_OK), 0);
    EXPECT_EQ(std::string(writer.GetFileName()), fits);
    const std::string tooLong = folder + std::string(260 - folder.size(), 'l');
    EXPECT_FALSE(writer.OpenReport(tooLong.c_str()));
    EXPECT_NE(access(tooLong.c_str(), F_OK), 0);
    // A writer that cut the path to 259 characters would have created this file instead of
    // refusing.
    EXPECT_NE(access(tooLong.substr(0, 259).c_str(), F_OK), 0) << "written under a cut name";
    ASSERT_TRUE(mWriter.OpenReport(mPath.c_str()));
}

} // namespace
