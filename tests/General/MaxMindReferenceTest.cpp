// Our reader against the reference reader mmdblookup, on databases that an
// independent writer made (tests/General/fixtures/make-mmdb.pl).

#include "General.MaxMind.h"

#include <algorithm>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "Common.Format.h"
#include "MMDBTestSupport.h"

using namespace mmdbtest;

namespace {

constexpr int kNotFoundExit = 6; // mmdblookup's exit code for an address without data

// A value as a list of tokens, in the shape mmdblookup prints values.
void Render(const TMMDBValue& Value, std::vector<std::string>& Tokens) {
  switch (Value.Kind()) {
  case TMMDBValue::mvMap:
    Tokens.push_back("{");
    for (const auto& [key, value] : Value.Pairs()) {
      Tokens.push_back("\"" + key + "\":");
      Render(value, Tokens);
    }
    Tokens.push_back("}");
    break;
  case TMMDBValue::mvArray:
    Tokens.push_back("[");
    for (const auto& item : Value.Items())
      Render(item, Tokens);
    Tokens.push_back("]");
    break;
  case TMMDBValue::mvText:
    Tokens.push_back("\"" + Value.Text() + "\"");
    break;
  case TMMDBValue::mvNumber:
    Tokens.push_back(Value.IsReal() ? Format("%f", Value.Real()) : std::to_string(Value.Number()));
    break;
  case TMMDBValue::mvBoolean:
    Tokens.push_back(Value.Boolean() ? "true" : "false");
    break;
  }
}

// mmdblookup's output as the same tokens: 128-bit numbers become our array of the low
// and the high 64 bits; types we do not decode stay as their type name.
std::vector<std::string> ParseReference(const std::string& Output) {
  std::vector<std::string> tokens;
  std::istringstream lines(Output);
  for (std::string line; std::getline(lines, line);) {
    const size_t first = line.find_first_not_of(' ');
    if (first == std::string::npos) continue;
    line = line.substr(first, line.find_last_not_of(' ') - first + 1);
    const size_t typeStart = line.rfind(" <");
    if (line.back() != '>' || typeStart == std::string::npos) {
      tokens.push_back(line); // brackets and "key":
      continue;
    }
    const std::string value = line.substr(0, typeStart);
    const std::string type = line.substr(typeStart + 2, line.size() - typeStart - 3);
    if (type == "uint128") {
      const std::string hex = value.substr(2);
      tokens.insert(tokens.end(), {"[", std::to_string(std::stoull(hex.substr(16), nullptr, 16)),
                                   std::to_string(std::stoull(hex.substr(0, 16), nullptr, 16)), "]"});
    } else if (type == "int32" || type == "float" || type == "bytes") {
      tokens.push_back("<" + type + ">");
    } else {
      tokens.push_back(value);
    }
  }
  return tokens;
}

std::vector<std::string> ReadLines(const std::filesystem::path& File) {
  std::vector<std::string> lines;
  std::ifstream stream(File);
  for (std::string line; std::getline(stream, line);)
    if (!line.empty()) lines.push_back(line);
  return lines;
}

// Every Stride-th address of a list, so that the reference reader runs a bounded number of times.
std::vector<std::string> Sample(const std::vector<std::string>& Addresses, size_t Stride) {
  std::vector<std::string> sample;
  for (size_t i = 0; i < Addresses.size(); i += Stride)
    sample.push_back(Addresses[i]);
  return sample;
}

struct TOpenFixture {
  explicit TOpenFixture(const std::string& Name)
      : Path(Fixture(Name)), Stream(Path, std::ios::binary), Reader(Stream) {}
  std::filesystem::path Path;
  std::ifstream Stream;
  TMMDBReader Reader;
};

// Our answer for an address: the value's tokens, "not found", or the error text.
std::vector<std::string> OurAnswer(TMMDBReader& Reader, const std::string& Address) {
  try {
    TMMDBValue info;
    if (!Reader.Get(Address, info)) return {"not found"};
    std::vector<std::string> tokens;
    Render(info, tokens);
    return tokens;
  } catch (const Exception& error) {
    return {error.what()};
  }
}

struct TJob {
  std::string File;
  std::string Address;
  TLookupResult Reference;
};

// Runs mmdblookup for every job, a few at a time.
void RunReference(std::vector<TJob>& Jobs) {
  const size_t workers = 4;
  std::vector<std::thread> threads;
  for (size_t worker = 0; worker < workers; ++worker)
    threads.emplace_back([&Jobs, worker, workers] {
      for (size_t i = worker; i < Jobs.size(); i += workers)
        Jobs[i].Reference = RunMMDBLookup(Fixture(Jobs[i].File), Jobs[i].Address);
    });
  for (auto& thread : threads)
    thread.join();
}

// Compares both readers on the jobs. Where mmdblookup finds data holding a type we do
// not decode, our answer must be the error that names that type. The result is the
// number of addresses whose data was compared.
size_t CompareWithReference(std::vector<TJob>& Jobs) {
  RunReference(Jobs);
  size_t found = 0;
  std::map<std::string, std::unique_ptr<TOpenFixture>> open;
  for (const auto& job : Jobs) {
    SCOPED_TRACE(job.File + " " + job.Address);
    auto& fixture = open[job.File];
    if (!fixture) fixture = std::make_unique<TOpenFixture>(job.File);
    const std::vector<std::string> ours = OurAnswer(fixture->Reader, job.Address);
    if (job.Reference.ExitCode == kNotFoundExit) {
      EXPECT_EQ(ours, std::vector<std::string>{"not found"});
      continue;
    }
    if (job.Reference.ExitCode != 0) {
      ADD_FAILURE() << "mmdblookup failed: " << job.Reference.Output;
      continue;
    }
    const std::vector<std::string> reference = ParseReference(job.Reference.Output);
    const struct {
      const char* Token;
      const char* Error;
    } unknownTypes[] = {
        {"<int32>", "Unknown data type 8"}, {"<bytes>", "Unknown data type 4"}, {"<float>", "Unknown data type 15"}};
    bool unknown = false;
    for (const auto& type : unknownTypes) {
      if (std::find(reference.begin(), reference.end(), type.Token) != reference.end()) {
        EXPECT_EQ(ours, std::vector<std::string>{type.Error});
        unknown = true;
      }
    }
    if (!unknown) {
      EXPECT_EQ(ours, reference);
      ++found;
    }
  }
  return found;
}

const char* kCountryFiles[] = {"country-v4-24.mmdb", "country-v4-28.mmdb", "country-v4-32.mmdb",
                               "country-v6-24.mmdb", "country-v6-28.mmdb", "country-v6-32.mmdb"};

} // namespace

TEST(MaxMindReference, CountryFilesOfEveryRecordSizeAnswerLikeTheReferenceReader) {
  const auto ipv4 = Sample(ReadLines(Fixture("addresses-v4.txt")), 11);
  const auto ipv6 = Sample(ReadLines(Fixture("addresses-v6.txt")), 9);
  ASSERT_GT(ipv4.size(), 40u);
  ASSERT_GT(ipv6.size(), 40u);
  std::vector<TJob> jobs;
  for (const std::string file : kCountryFiles) {
    for (const auto& address : ipv4)
      jobs.push_back({file, address, {}});
    if (file.find("-v6-") != std::string::npos)
      for (const auto& address : ipv6)
        jobs.push_back({file, address, {}});
  }
  if (!HaveMMDBLookup()) GTEST_SKIP() << "mmdblookup is not installed (mmdb-bin)";
  EXPECT_GT(CompareWithReference(jobs), jobs.size() / 2);
}

TEST(MaxMindReference, EveryDataTypeAndLargeOffsetsAnswerLikeTheReferenceReader) {
  std::vector<TJob> jobs;
  for (const std::string address :
       {"10.0.0.1", "10.0.1.255", "10.0.2.0", "10.0.3.0", "2001:db8:1::1", "2001:db8:2:ffff::", "2001:db8:3::"})
    jobs.push_back({"types.mmdb", address, {}});
  for (const std::string address : {"20.1.1.1", "21.255.255.255", "22.0.0.0", "2001:db8::1", "23.0.0.0"})
    jobs.push_back({"large-28.mmdb", address, {}});
  for (const std::string file : {"unknown-int32.mmdb", "unknown-bytes.mmdb", "unknown-float.mmdb"})
    for (const std::string address : {"10.1.2.3", "11.1.2.3", "12.1.2.3"})
      jobs.push_back({file, address, {}});
  if (!HaveMMDBLookup()) GTEST_SKIP() << "mmdblookup is not installed (mmdb-bin)";
  EXPECT_EQ(CompareWithReference(jobs), 5u + 4u + 3u); // the rest hold no data or undecoded types
}

TEST(MaxMindReference, EveryAddressAnswersAlikeInEveryTreeLayout) {
  // The same networks went into every file: all record sizes, and for IPv4 both
  // families of tree, must give the same answers for every listed address.
  std::vector<std::unique_ptr<TOpenFixture>> files;
  for (const std::string file : kCountryFiles)
    files.push_back(std::make_unique<TOpenFixture>(file));
  size_t found = 0;
  for (const std::string list : {"addresses-v4.txt", "addresses-v6.txt"}) {
    const size_t first = list == "addresses-v4.txt" ? 0 : 3;
    for (const auto& address : ReadLines(Fixture(list))) {
      const std::vector<std::string> expected = OurAnswer(files[first]->Reader, address);
      found += expected.front() != "not found";
      for (size_t i = first + 1; i < files.size(); ++i)
        EXPECT_EQ(OurAnswer(files[i]->Reader, address), expected) << address << " in " << kCountryFiles[i];
    }
  }
  EXPECT_GT(found, 500u);
}

TEST(MaxMindReference, IPv6AddressesInAnIPv4DatabaseFailInBothReaders) {
  TOpenFixture fixture("country-v4-24.mmdb");
  EXPECT_EQ(OurAnswer(fixture.Reader, "2001:db8::1"), std::vector<std::string>{"Cannot lookup IPv6 in IPv4 database"});
  if (!HaveMMDBLookup()) GTEST_SKIP() << "mmdblookup is not installed (mmdb-bin)";
  const TLookupResult reference = RunMMDBLookup(fixture.Path, "2001:db8::1");
  EXPECT_NE(reference.Output.find("IPv6 address in an IPv4-only database"), std::string::npos) << reference.Output;
}

TEST(MaxMindReference, MetaDataOfTheWriterReads) {
  TOpenFixture fixture("country-v6-28.mmdb");
  EXPECT_EQ(fixture.Reader.RecordSize(), 28);
  EXPECT_EQ(fixture.Reader.ProtoVersion(), 6);
  const TMMDBValue& metaData = fixture.Reader.MetaData();
  EXPECT_EQ(metaData.Find("database_type")->Text(), "Quorvane-Test-Country");
  EXPECT_EQ(metaData.Find("node_count")->Number(), fixture.Reader.NodeCount());
  // The writer stores the second, equal description as a pointer.
  EXPECT_EQ(metaData.Find("description")->Find("de")->Text(), "Test countries");
  EXPECT_EQ(metaData.Find("description")->Find("en")->Text(), "Test countries");
}
