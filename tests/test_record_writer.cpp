#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "game.h"
#include "server_harness.h"

namespace {

// The record a record file holds, or -1 when there is none to read.
long recordIn(const std::string& path)
{
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    const std::string body = text.str();
    const std::string key = "record=\"";
    const size_t at = body.find(key);
    return at == std::string::npos ? -1 : std::stol(body.substr(at + key.size()));
}

TEST(RecordFileWriterTest, WritesInOrderSoTheFileNeverGoesBackToAnOlderRecord)
{
    TempDir dir;
    const std::string path = dir.file("record.xml");
    RecordFileWriter writer;
    std::thread logins([&] {
        for (unsigned int record = 1; record <= 300; ++record)
            writer.write(path, record);
    });
    // Read while the records come in: each read is the whole file of one
    // record, never smaller than the one read before.
    long seen = 0;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (seen < 300 && std::chrono::steady_clock::now() < until) {
        const long now = recordIn(path);
        if (now < 0)
            continue;
        ASSERT_GE(now, seen);
        seen = now;
    }
    logins.join();
    writer.flush();
    EXPECT_EQ(recordIn(path), 300);
}

TEST(RecordFileWriterTest, ARecordStillWaitingIsWrittenBeforeTheWriterGoes)
{
    TempDir dir;
    const std::string path = dir.file("record.xml");
    {
        RecordFileWriter writer;
        writer.write(path, 7);
        writer.write(path, 8);
    }
    EXPECT_EQ(recordIn(path), 8);
    // A flush with nothing asked returns at once.
    RecordFileWriter idle;
    idle.flush();
}

} // namespace
