// The voice-activity model and the speech check, checked against ONNX Runtime's results for the
// same model (tests/data/vad_reference.json, made by tools/make_vad_fixture.js).

#include "vad.h"

#include <gtest/gtest.h>
#include <onnx/checker.h>
#include <onnx/onnx_pb.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include "platform/json.h"
#include "platform/onnx_kernels.h"
#include "vad_echo_model.h"

using namespace vellamor;
using onnx_rt::Tensor;

namespace {

// Without the variable the paths are relative, so the program must then be started in the source
// directory.
std::string source_dir() {
  const char* d = std::getenv("VELLAMOR_SOURCE_DIR");
  return d ? d : ".";
}

// Opens in binary mode so that no byte is altered. A file that cannot be opened is recorded as a
// failure and read as empty.
std::string read_file(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  EXPECT_TRUE(f.good()) << path;
  return {std::istreambuf_iterator<char>(f), {}};
}

// Turns little-endian 16-bit samples into floats from -1 up to just below 1. Bytes 00 80 make
// 0x8000, which is -32768 and so -1.0; bytes FF 7F make 32767 / 32768. A single byte left at the
// end is dropped.
std::vector<float> read_s16(const std::string& path) {
  std::string raw = read_file(path);
  std::vector<float> out(raw.size() / 2);
  for (std::size_t i = 0; i < out.size(); ++i) {
    // The casts to unsigned matter where char is signed: a low byte of FF would otherwise become
    // -1 and set all the bits of the high byte.
    auto lo = static_cast<std::uint8_t>(raw[2 * i]), hi = static_cast<std::uint8_t>(raw[2 * i + 1]);
    out[i] = static_cast<float>(static_cast<std::int16_t>(lo | (hi << 8))) / 32768.0f;
  }
  return out;
}

// Builds the model's three inputs in the order it declares them: rows, h, c. The data must be
// whole rows of 576 values, so 1152 values give the shape {2, 576}. An empty h or c stands for a
// state of 128 zeros.
std::vector<Tensor> vad_inputs(const std::vector<float>& rows_data, std::vector<float> h = {}, std::vector<float> c = {}) {
  std::vector<Tensor> in(3);
  in[0].shape = {static_cast<std::int64_t>(rows_data.size() / 576), 576};
  in[0].values = rows_data;
  in[1].shape = in[2].shape = {1, 1, 128};
  in[1].values = h.empty() ? std::vector<float>(128, 0.0f) : std::move(h);
  in[2].values = c.empty() ? std::vector<float>(128, 0.0f) : std::move(c);
  return in;
}

// Loads the plan on the first call and shares it between tests. A reference has to be returned, so
// a failed load reports its error and aborts.
const onnx_rt::Plan& shared_plan() {
  static onnx_rt::Plan plan = [] {
    auto p = load_vad_model();
    if (!p) {
      ADD_FAILURE() << p.error();
      std::abort();
    }
    return std::move(*p);
  }();
  return plan;
}

// Reproducible noise-like audio with some loud stretches.
std::vector<float> test_audio(std::size_t n, unsigned seed = 1) {
  std::vector<float> out(n);
  std::uint32_t s = seed;
  for (std::size_t i = 0; i < n; ++i) {
    // Unsigned arithmetic wraps in a defined way, so the same seed gives the same audio
    // everywhere.
    s = s * 1664525u + 1013904223u;
    // The upper 24 bits run from 0 to 2^24 - 1. Less 2^23 and divided by 2^23 they cover -1 up to
    // just below 1: a value of 0 gives -1, a value of 2^23 gives 0.
    float noise = static_cast<float>(static_cast<std::int32_t>(s >> 8) - (1 << 23)) / static_cast<float>(1 << 23);
    // The tone changes strength every 4000 samples, starting quiet: 0.02 for samples 0 to 3999,
    // 0.4 for 4000 to 7999. With the noise the sum stays within about 0.45.
    float tone = std::sin(static_cast<float>(i) * 0.07f) * ((i / 4000) % 2 ? 0.4f : 0.02f);
    out[i] = 0.05f * noise + tone;
  }
  return out;
}

}  // namespace

// ---- against ONNX Runtime ----------------------------------------------------------------------

// ctest runs this suite once per kernel set, forced through VELLAMOR_ONNX_KERNELS; a set this
// processor cannot run is skipped, never silently replaced by another.
TEST(VadReference, MatchesOnnxRuntimeRowByRow) {
  if (const char* want = std::getenv("VELLAMOR_ONNX_KERNELS")) {
    // Stays false for a name that no kernel set carries, so an unknown name is skipped as well.
    bool runnable = false;
    for (const auto* isa : onnx_rt::kernels::all_isas())
      if (std::string(isa->name) == want) runnable = onnx_rt::kernels::supported(*isa);
    if (!runnable) GTEST_SKIP() << "this processor cannot run the " << want << " kernels";
    ASSERT_STREQ(onnx_rt::Plan::kernel_isa(), want);
  }
  auto fixture = json::parse(read_file(source_dir() + "/tests/data/vad_reference.json"));
  ASSERT_TRUE(fixture) << fixture.error();
  const auto& cases = (*fixture)["cases"];
  ASSERT_EQ(cases.size(), 2u);
  SCOPED_TRACE(std::string("kernels: ") + onnx_rt::Plan::kernel_isa());
  for (const auto& c : cases) {
    const std::string name = c["name"];
    SCOPED_TRACE(name);
    // Only the case called "speech" has a recording; any other is silence of the given length.
    std::vector<float> samples = name == "speech" ? read_s16(source_dir() + "/tests/data/" + std::string(c["source"]))
                                                  : std::vector<float>(c["samples"].get<std::size_t>(), 0.0f);
    // A recording of another length would shift or drop rows, so it is caught here before any
    // values are compared.
    ASSERT_EQ(samples.size(), c["samples"].get<std::size_t>());
    const std::size_t rows = c["rows"];
    // Runs all rows in one call from zero states, so an error in one row's state would carry on
    // into the rows after it.
    auto out = shared_plan().run(vad_inputs(vad_rows(samples)));
    ASSERT_TRUE(out) << out.error();
    ASSERT_EQ(out->size(), 3u);
    EXPECT_EQ((*out)[0].shape, (std::vector<std::int64_t>{static_cast<std::int64_t>(rows)}));
    EXPECT_EQ((*out)[1].shape, (std::vector<std::int64_t>{1, 1, 128}));
    EXPECT_EQ((*out)[2].shape, (std::vector<std::int64_t>{1, 1, 128}));
    // In the order of the model's outputs, since k indexes both the names and the results.
    const char* names[] = {"speech_probs", "hn", "cn"};
    for (int k = 0; k < 3; ++k) {
      std::vector<float> want = c[names[k]].get<std::vector<float>>();
      const auto& got = (*out)[k].values;
      // Must stop the test on a mismatch, because the loop below indexes both vectors by the
      // length of one.
      ASSERT_EQ(got.size(), want.size()) << names[k];
      float worst = 0.0f;
      for (std::size_t i = 0; i < want.size(); ++i) {
        // Kernel sets may round differently, so the values are compared within 1e-4 and not for
        // equality. The largest difference goes into the test report below.
        EXPECT_NEAR(got[i], want[i], 1e-4f) << names[k] << "[" << i << "]";
        worst = std::max(worst, std::fabs(got[i] - want[i]));
      }
      char text[32];
      std::snprintf(text, sizeof text, "%.3g", worst);
      RecordProperty(name + "_" + names[k] + "_max_abs_diff", text);
    }
    // The same samples through the whole speech check. The result counts whole rows, so it has to
    // match exactly, unlike the probabilities.
    auto ms = count_speech_ms(samples);
    ASSERT_TRUE(ms) << ms.error();
    EXPECT_EQ(*ms, c["speech_ms"].get<std::uint32_t>());
  }
}

// The build refuses a shipped model that the ONNX checker does not pass, which is why a load
// does not run it; this holds the embedded bytes to the same check, and shows the check bites.
TEST(VadModel, EmbeddedModelPassesTheOnnxChecker) {
  onnx::ModelProto m;
  auto bytes = vad_model_bytes();
  ASSERT_TRUE(m.ParseFromArray(bytes.data(), static_cast<int>(bytes.size())));
  // The checker reports by throwing; catching the exception puts its text into the failure.
  try {
    onnx::checker::check_model(m);
  } catch (const std::exception& e) {
    FAIL() << e.what();
  }
  m.mutable_graph()->mutable_node(3)->set_op_type("NoSuchOp");
  EXPECT_ANY_THROW(onnx::checker::check_model(m));
}

// The kernel set in use goes to the log once per process, however many models it loads. Run in a
// copy of this program in a directory of its own, so that its log (beside the executable) is
// its alone.
TEST(VadModel, KernelSetIsLoggedOncePerProcess) {
  // The copy started below takes this branch; without it the test would go on starting itself. It
  // loads the model three times, twice directly and once through the lazy holder, and still may
  // log only one line.
  if (std::getenv("VAD_TEST_LOG_CHILD")) {
    ASSERT_TRUE(load_vad_model());
    ASSERT_TRUE(load_vad_model());
    LazyVadModel model([] { return load_vad_model(); });
    ASSERT_TRUE(count_speech_ms(std::vector<float>(4 * FRAME, 0.1f), model));
    return;
  }
  // mkdtemp writes the name it chose over the X's, so this must be a writable array and not a
  // pointer to a literal.
  char dir_template[] = "/tmp/vad-log-XXXXXX";
  ASSERT_NE(mkdtemp(dir_template), nullptr);
  const std::filesystem::path dir = dir_template;
  // /proc/self/exe is the program now running, so the copy holds this same test.
  std::filesystem::copy_file("/proc/self/exe", dir / "vad_test");
  std::filesystem::permissions(dir / "vad_test", std::filesystem::perms::owner_exec, std::filesystem::perm_options::add);
  // Drops a forced kernel set from the environment, so that the child makes the default choice
  // that is checked at the end. The filter keeps the child to this one test.
  const std::string cmd = "env -u VELLAMOR_ONNX_KERNELS VAD_TEST_LOG_CHILD=1 '" + (dir / "vad_test").string() +
                          "' --gtest_filter=VadModel.KernelSetIsLoggedOncePerProcess > /dev/null 2>&1";
  // The child's exit status is nonzero if one of its own assertions failed.
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  const std::string log = read_file((dir / "vellamor.log").string());
  std::filesystem::remove_all(dir);
  std::size_t lines = 0, at = 0;
  while ((at = log.find(" vad kernels: ", at)) != std::string::npos) {
    ++lines;
    // Moves one character past the start of the match, so that the next search finds the next line
    // and not this one again.
    at += 1;
  }
  EXPECT_EQ(lines, 1u) << log;
  // The default choice: the best set this processor runs.
  const onnx_rt::kernels::Isa* best = nullptr;
  // Takes the first supported set in the list, which relies on all_isas() giving the sets from
  // best to plainest.
  for (const auto* isa : onnx_rt::kernels::all_isas())
    if (!best && onnx_rt::kernels::supported(*isa)) best = isa;
  ASSERT_NE(best, nullptr);
  // The newline is part of the search, so a set whose name merely begins with the expected one
  // does not match.
  EXPECT_NE(log.find(std::string(" vad kernels: ") + best->name + "\n"), std::string::npos) << log;
}

// ---- the loaded model --------------------------------------------------------------------------

TEST(VadModel, OneLoadedModelServesOneAndThousandRows) {
  const auto& plan = shared_plan();
  // Going back to one row after a thousand shows that a large run leaves nothing behind in the
  // plan. The 100 extra samples are less than a hop and add no row.
  for (std::size_t rows : {1u, 1000u, 1u, 37u}) {
    auto out = plan.run(vad_inputs(vad_rows(test_audio(rows * FRAME + 100))));
    ASSERT_TRUE(out) << out.error();
    ASSERT_EQ((*out)[0].values.size(), rows);
    // A NaN fails both comparisons, so it is caught as well.
    for (float p : (*out)[0].values) EXPECT_TRUE(p >= 0.0f && p <= 1.0f) << p;
    EXPECT_EQ((*out)[1].shape, (std::vector<std::int64_t>{1, 1, 128}));
    EXPECT_EQ((*out)[2].shape, (std::vector<std::int64_t>{1, 1, 128}));
  }
}

TEST(VadModel, StateRunsFromRowToRowAndStartsFromTheGivenState) {
  const auto& plan = shared_plan();
  auto rows = vad_rows(test_audio(300 * FRAME, 7));
  auto whole = plan.run(vad_inputs(rows));
  ASSERT_TRUE(whole) << whole.error();
  // With zero states the outputs depend only on the input: a second run gives the same values.
  auto again = plan.run(vad_inputs(rows));
  ASSERT_TRUE(again);
  EXPECT_EQ((*whole)[0].values, (*again)[0].values);
  EXPECT_EQ((*whole)[1].values, (*again)[1].values);

  // Splitting the rows and handing the first part's hn/cn to the second part continues the same
  // sequence; this covers rows that cross the executor's blocks (first part is 45 rows).
  const std::size_t split = 45 * 576;
  auto first = plan.run(vad_inputs({rows.begin(), rows.begin() + split}));
  ASSERT_TRUE(first);
  auto second = plan.run(vad_inputs({rows.begin() + split, rows.end()}, (*first)[1].values, (*first)[2].values));
  ASSERT_TRUE(second);
  std::vector<float> joined = (*first)[0].values;
  joined.insert(joined.end(), (*second)[0].values.begin(), (*second)[0].values.end());
  ASSERT_EQ(joined.size(), (*whole)[0].values.size());
  // A small tolerance, not equality, because the split groups the rows differently and may round
  // differently.
  for (std::size_t i = 0; i < joined.size(); ++i) EXPECT_NEAR(joined[i], (*whole)[0].values[i], 1e-5f) << i;
  // The final state must agree too; otherwise a third part handed on from here would drift from
  // the whole run.
  for (std::size_t i = 0; i < 128; ++i) {
    EXPECT_NEAR((*second)[1].values[i], (*whole)[1].values[i], 1e-5f);
    EXPECT_NEAR((*second)[2].values[i], (*whole)[2].values[i], 1e-5f);
  }
  // Without the carried state the second part starts differently.
  auto cold = plan.run(vad_inputs({rows.begin() + split, rows.end()}));
  ASSERT_TRUE(cold);
  EXPECT_NE(cold->at(0).values, second->at(0).values);
}

TEST(VadModel, RunRefusesTensorsThatDoNotFitTheDeclarations) {
  const auto& plan = shared_plan();
  auto good = vad_inputs(vad_rows(test_audio(4 * FRAME)));
  // Each case breaks one thing and leaves the rest fitting. {8, 288} holds as many values as 4
  // rows of 576, so only the row width is wrong; {1, 128} still matches the 128 state values, so
  // only the rank is.
  struct Case {
    const char* what;
    std::function<void(std::vector<Tensor>&)> spoil;
    const char* error_part;
  } cases[] = {
      {"row width", [](auto& in) { in[0].shape = {8, 288}; }, "input 0 (input): axis 1 has size 288, expected 576"},
      {"value count", [](auto& in) { in[0].values.pop_back(); }, "values for a shape of"},
      {"state shape", [](auto& in) { in[1].shape = {1, 128}; }, "input 1 (h): rank 2, expected 3"},
      {"missing input", [](auto& in) { in.pop_back(); }, "2 inputs given, the model takes 3"},
  };
  for (const auto& c : cases) {
    // Works on a copy, so that one case's damage does not reach the next.
    auto in = good;
    c.spoil(in);
    auto r = plan.run(in);
    ASSERT_FALSE(r) << c.what;
    EXPECT_NE(r.error().find(c.error_part), std::string::npos) << c.what << ": " << r.error();
  }
}

// ---- first use, failures -----------------------------------------------------------------------

TEST(VadModel, LoadsOnceEvenUnderConcurrentFirstUse) {
  std::atomic<int> calls{0};
  LazyVadModel model([&] {
    ++calls;
    // Keeps the first load going long enough for the other threads to ask while it is still
    // running.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return load_vad_model();
  });
  // Creating the holder loads nothing; the first use does.
  EXPECT_EQ(model.loads(), 0);
  std::vector<const onnx_rt::Plan*> seen(6, nullptr);
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t)
    threads.emplace_back([&, t] {
      auto r = model.get();
      // Each thread writes its own element of a vector that already has its full size, so no lock
      // is needed. A failed load leaves the null pointer, which the check after the joins refuses.
      if (r) seen[t] = *r;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(calls.load(), 1);
  EXPECT_EQ(model.loads(), 1);
  for (auto* p : seen) EXPECT_TRUE(p != nullptr && p == seen[0]);
  auto audio = test_audio(20 * FRAME);
  // Counting goes through the same holder, so it must use the plan that the threads loaded.
  ASSERT_TRUE(count_speech_ms(audio, model));
  ASSERT_TRUE(count_speech_ms(audio, model));
  EXPECT_EQ(calls.load(), 1);
}

TEST(VadModel, ProcessModelIsLoadedOnceAndReused) {
  auto audio = test_audio(50 * FRAME);
  auto a = count_speech_ms(audio);
  auto b = count_speech_ms(audio);
  ASSERT_TRUE(a) << a.error();
  ASSERT_TRUE(b) << b.error();
  EXPECT_EQ(*a, *b);
  // Also holds when an earlier test in this process has already used the model.
  EXPECT_EQ(VAD_MODEL.loads(), 1);
}

TEST(VadModel, FewerThanOneHopNeverTouchesTheModel) {
  int calls = 0;
  LazyVadModel model([&] {
    ++calls;
    return load_vad_model();
  });
  // The samples are loud, so a result of 0 comes from the length and not from silence. A clip too
  // short for one hop is an answer of 0 ms, not an error.
  for (std::size_t n : {0u, 1u, 511u}) {
    auto r = count_speech_ms(std::vector<float>(n, 0.9f), model);
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, 0u) << n;
  }
  EXPECT_EQ(calls, 0);
  // 512 samples make exactly one row, so this is the first call that needs the model.
  ASSERT_TRUE(count_speech_ms(std::vector<float>(512, 0.0f), model));
  EXPECT_EQ(calls, 1);
}

namespace {

// Parses a fresh copy of the embedded model, lets the caller change it and serialises the result,
// so no change reaches another test.
std::string modified_model(const std::function<void(onnx::ModelProto&)>& change) {
  onnx::ModelProto m;
  auto bytes = vad_model_bytes();
  EXPECT_TRUE(m.ParseFromArray(bytes.data(), static_cast<int>(bytes.size())));
  change(m);
  return m.SerializeAsString();
}

// A view, not a copy: the string must outlive every load that reads it. The lazy holders load on
// first use, so the callers keep the string in scope as long as the holder.
std::span<const std::uint8_t> as_bytes(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

}  // namespace

TEST(VadModel, BrokenModelsFailWithTheLayersTextEveryTimeAndAreNotRetried) {
  const std::string embedded(reinterpret_cast<const char*>(vad_model_bytes().data()), vad_model_bytes().size());
  // The node numbers and the names in the errors belong to the shipped model: node 0 is 'pad', 3
  // is 'real' and 23 is 'sigmoid'. A model with another node order needs new numbers here. Tanh
  // and the "edge" mode are valid ONNX that this layer does not execute, unlike the made-up
  // NoSuchOp.
  struct Case {
    const char* what;
    std::string bytes;
    const char* error_part;
  } cases[] = {
      {"truncated", embedded.substr(0, embedded.size() / 3), "vad model: read model: "},
      {"garbage", std::string(4096, '\xff'), "vad model: read model: "},
      {"operator unknown to ONNX", modified_model([](auto& m) { m.mutable_graph()->mutable_node(3)->set_op_type("NoSuchOp"); }),
       "vad model: plan: node 'real': unsupported operator NoSuchOp"},
      {"weights that do not fit their shape", modified_model([](auto& m) {
         auto* w = m.mutable_graph()->mutable_initializer(0);
         // Halves the data but leaves the declared shape, so the two no longer agree.
         w->set_raw_data(w->raw_data().substr(0, w->raw_data().size() / 2));
       }),
       "vad model: plan: initializer "},
      {"operator this layer does not execute",
       modified_model([](auto& m) { m.mutable_graph()->mutable_node(23)->set_op_type("Tanh"); }),
       "vad model: plan: node 'sigmoid': unsupported operator Tanh"},
      {"attribute value this layer does not execute", modified_model([](auto& m) {
         auto* n = m.mutable_graph()->mutable_node(0);
         for (auto& a : *n->mutable_attribute())
           if (a.name() == "mode") a.set_s("edge");
       }),
       "vad model: plan: node 'pad' (Pad): mode edge is not supported"},
  };
  for (const auto& c : cases) {
    int calls = 0;
    LazyVadModel model([&] {
      ++calls;
      return load_vad_model(as_bytes(c.bytes));
    });
    auto audio = test_audio(10 * FRAME);
    // The first call meets the error and the second must return the same one from the holder,
    // without another load: calls stays at 1.
    auto first = count_speech_ms(audio, model);
    auto second = count_speech_ms(audio, model);
    ASSERT_FALSE(first) << c.what;
    // rfind from position 0 finds the text only at the very start, so this tests for a prefix.
    EXPECT_EQ(first.error().rfind(c.error_part, 0), 0u) << c.what << ": " << first.error();
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error(), first.error());
    EXPECT_EQ(calls, 1) << c.what;
    EXPECT_EQ(speech_result_text(first).rfind("Err(\"vad model: ", 0), 0u);
  }
}

// ---- the speech check --------------------------------------------------------------------------

TEST(SpeechCheck, RowsRepeatTheLast64SamplesOfThePreviousHop) {
  std::vector<float> s(1000);
  // Numbers the samples from 1, so each value tells its position and none can be mistaken for the
  // zeros in front of the first row.
  for (std::size_t i = 0; i < s.size(); ++i) s[i] = static_cast<float>(i + 1);
  auto one = vad_rows(s);  // 1000 samples: one row, samples 512.. not examined
  ASSERT_EQ(one.size(), 576u);
  // The first hop has none before it, so its 64 leading places are zeros.
  for (std::size_t k = 0; k < 64; ++k) EXPECT_EQ(one[k], 0.0f);
  for (std::size_t k = 0; k < 512; ++k) EXPECT_EQ(one[64 + k], s[k]);
  // 1536 samples are exactly three hops of 512.
  s.resize(1536);
  for (std::size_t i = 1000; i < s.size(); ++i) s[i] = static_cast<float>(i + 1);
  auto three = vad_rows(s);
  ASSERT_EQ(three.size(), 3 * 576u);
  for (std::size_t k = 0; k < 576; ++k) {
    // Row r begins 64 samples before its own hop, at r * 512 - 64: row 1 at sample 448 and row 2
    // at 960.
    EXPECT_EQ(three[576 + k], s[448 + k]);
    EXPECT_EQ(three[2 * 576 + k], s[960 + k]);
  }
}

namespace {


}  // namespace

TEST(SpeechCheck, CountsRowsAtOrAboveTheThresholdAt32MsEach) {
  // Declared before the holder, which reads these bytes only at its first load.
  const std::string bytes = echo_model();
  LazyVadModel model([&] { return load_vad_model(as_bytes(bytes)); });
  // 0.35 itself counts, and the next float below it does not. In the third case 0.35, 1.0 and 0.9
  // count, so 3 * 32 = 96 ms. A NaN compares as not reaching the threshold, so only the 0.5 beside
  // it counts.
  struct Case {
    std::vector<float> first_samples;  // of each hop
    std::uint32_t ms;
  } cases[] = {
      {{0.35f}, 32},
      {{std::nextafter(0.35f, 0.0f)}, 0},
      {{0.35f, 1.0f, 0.0f, 0.9f}, 96},
      {{std::nanf(""), 0.5f}, 32},
      {{0.1f, 0.2f, 0.3f}, 0},
  };
  for (const auto& c : cases) {
    // The 300 samples at the end are less than a hop and must not add a row.
    std::vector<float> samples(c.first_samples.size() * FRAME + 300, 0.0f);
    // The first sample of hop r lands at place 64 of row r, after the repeated samples, and that
    // is the value the echo model returns as the row's probability.
    for (std::size_t r = 0; r < c.first_samples.size(); ++r) samples[r * FRAME] = c.first_samples[r];
    auto ms = count_speech_ms(samples, model);
    ASSERT_TRUE(ms) << ms.error();
    EXPECT_EQ(*ms, c.ms);
  }
}

TEST(SpeechCheck, AnOutputThatIsNotOneProbabilityPerRowIsAnError) {
  // This variant returns every value of every row: two rows of 576 make the 1152 in the error. The
  // 10 extra samples form no row.
  const std::string bytes = echo_model(true);
  LazyVadModel model([&] { return load_vad_model(as_bytes(bytes)); });
  std::vector<float> samples(2 * FRAME + 10, 0.5f);
  auto ms = count_speech_ms(samples, model);
  ASSERT_FALSE(ms) << *ms;
  EXPECT_EQ(ms.error(), "vad output: 1152 probabilities for 2 rows");
}

TEST(SpeechCheck, ResultTextForTheLog) {
  EXPECT_EQ(speech_result_text(Result<std::uint32_t>(480u)), "Ok(480)");
  EXPECT_EQ(speech_result_text(Result<std::uint32_t>(0u)), "Ok(0)");
  // Raw literals, so both texts read as they appear in the log: each quote and each backslash of
  // the error gains a backslash in front.
  EXPECT_EQ(speech_result_text(Result<std::uint32_t>(std::unexpected(std::string(R"(vad run: bad "x" at C:\y)")))),
            R"(Err("vad run: bad \"x\" at C:\\y"))");
}
