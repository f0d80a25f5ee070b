// The migration's data path: one file read in chunks into pooled buffers, hashed and uploaded
// to lmqsim over loopback by the chunk workers, committed, signed and its metadata sent
// (SendFileData), against reading and hashing the same file alone. Reports bytes per second.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <filesystem>

#include "clients/jex/agents/data_step.h"
#include "clients/jex/agents/dispatcher.h"
#include "clients/jex/agents/put_metadata.h"
#include "tests/migration/migration_env.h"

namespace {

using namespace agents;

struct Bed {
  std::unique_ptr<migtest::Env> env = migtest::Env::Start();
  base::StopSignal quit;
  base::WaitGroup wg;
  std::unique_ptr<Dispatcher> d;
  std::string file;
  Bed() {
    d = std::make_unique<Dispatcher>(
        PoolSizes{.njob = 1, .nfile = 1, .npxtjob = 1, .npxtfile = 1, .nchunk = 16, .nttl = 1, .ndir = 1},
        DispatchSources::Entry(), quit, wg);
    d->Start();
    SetChunkWorkerQueueForTest(&d->ChunkWorkerQueue());
    file = env->WriteRandom("bench/data.bin", 64 << 20);
    UploadDirMetadata(1, 1, env->P("bench"), env->PrimaryRoot(), false);
  }
  ~Bed() {
    quit.Close();
    wg.Wait();
    SetChunkWorkerQueueForTest(nullptr);
  }
};

Bed& TheBed() {
  static Bed* bed = new Bed();
  return *bed;
}

void BM_SendFileData(benchmark::State& state) {
  Bed& bed = TheBed();
  struct stat st {};
  ::stat(bed.file.c_str(), &st);
  for (auto _ : state) {
    auto r = SendFileData(migtest::kPrimary, bed.file, st, 1, 1, 1, nullptr, AdditionalInfo{});
    if (r.err) {
      state.SkipWithError(r.err.Text().c_str());
      break;
    }
    state.PauseTiming();
    bed.env->Sim().Reset();
    ::removexattr(bed.env->PrimaryRoot().c_str(), ".cbvsig");
    ::removexattr(bed.env->P("bench").c_str(), ".cbvsig");
    UploadDirMetadata(1, 1, bed.env->P("bench"), bed.env->PrimaryRoot(), false);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(state.iterations() * st.st_size);
}
BENCHMARK(BM_SendFileData)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ReadAndHashBaseline(benchmark::State& state) {
  Bed& bed = TheBed();
  std::vector<char> buf(4 << 20);
  std::int64_t total = 0;
  for (auto _ : state) {
    int fd = ::open(bed.file.c_str(), O_RDONLY);
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    ssize_t n;
    while ((n = ::read(fd, buf.data(), buf.size())) > 0) {
      unsigned char md[16];
      unsigned int len = 0;
      EVP_Digest(buf.data(), static_cast<std::size_t>(n), md, &len, EVP_md5(), nullptr);
      total += n;
    }
    EVP_MD_CTX_free(ctx);
    ::close(fd);
  }
  state.SetBytesProcessed(total);
}
BENCHMARK(BM_ReadAndHashBaseline)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
