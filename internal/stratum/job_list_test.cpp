#include "internal/stratum/job_list.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <utility>
#include <vector>

#include "internal/server/coin/miner_obj.h"

namespace stratum {
namespace {

using namespace std::chrono_literals;
using Mono = std::chrono::steady_clock;

const Mono::time_point kT0 = Mono::time_point(1000h);

coin::JobTime At(Mono::duration since_t0) {
  return {std::chrono::system_clock::time_point{}, kT0 + since_t0};
}

msg::AlphStratumJob AlphJob(const std::string& id) {
  msg::AlphStratumJob j;
  j.JobId = id;
  return j;
}

// Notifies job id at t as the notify steps do: store, record, trim.
void Notify(coin::MinerObj& m, const std::string& id, Mono::duration t) {
  (void)m.Jobs.StoreIfAbsent(id, AlphJob(id));  // as the notify does
  m.JobState.Job.Job_id = id;
  AddJobAndExpire(m, At(t));
}

std::vector<std::string> Ids(const coin::MinerObj& m) {
  std::vector<std::string> ids;
  for (const auto& e : m.JobList) ids.push_back(e.Job_id);
  return ids;
}

TEST(JobList, NewestFirstAndAtMost300) {
  coin::MinerObj m;
  for (int i = 0; i < 301; ++i) Notify(m, "j" + std::to_string(i), std::chrono::milliseconds(i));
  ASSERT_EQ(m.JobList.size(), kMaxJobs);
  EXPECT_EQ(m.JobList.front().Job_id, "j300");
  EXPECT_EQ(m.JobList.back().Job_id, "j1");
  EXPECT_FALSE(m.Jobs.Contains("j0"));
  EXPECT_TRUE(m.Jobs.Contains("j1"));
  EXPECT_TRUE(m.Jobs.Contains("j300"));
  EXPECT_EQ(m.Jobs.Size(), 300u);

  // One more push drops exactly one more, the oldest.
  Notify(m, "j301", 1s);
  EXPECT_EQ(m.JobList.size(), kMaxJobs);
  EXPECT_FALSE(m.Jobs.Contains("j1"));
  EXPECT_EQ(m.JobList.back().Job_id, "j2");
}

TEST(JobList, EntriesOf300SecondsOrMoreExpire) {
  struct Case {
    const char* name;
    Mono::duration age;
    bool stays;
  };
  const Case cases[] = {
      {"fresh", 0s, true},
      {"299.9 s", 299900ms, true},
      {"1 ns short of 300 s", 300s - 1ns, true},
      {"exactly 300 s", 300s, false},
      {"older", 3600s, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    coin::MinerObj m;
    m.Jobs.Store("old", AlphJob("old"));
    m.JobState.Job.Job_id = "old";
    AddAndUpdateJob(m, At(0s));
    removeExpiredJobs(m, true, kT0 + c.age);
    EXPECT_EQ(m.JobList.size(), c.stays ? 1u : 0u);
    EXPECT_EQ(m.Jobs.Contains("old"), c.stays);
  }
}

TEST(JobList, ExpiryKeepsTheOrderOfTheRest) {
  coin::MinerObj m;
  // Sent at 0, 100, 200, 250 and 310 s; at 310 s the first has expired.
  const std::pair<const char*, Mono::duration> sent[] = {
      {"a", 0s}, {"b", 100s}, {"c", 200s}, {"d", 250s}, {"e", 310s}};
  for (const auto& [id, t] : sent) Notify(m, id, t);
  EXPECT_EQ(Ids(m), (std::vector<std::string>{"e", "d", "c", "b"}));
  EXPECT_FALSE(m.Jobs.Contains("a"));
  // Expiry is tested only at the next notify: b stays available until
  // then, although it passes 300 s at 400 s.
  EXPECT_TRUE(m.Jobs.Contains("b"));
  Notify(m, "f", 450s);  // b is 350 s old, c 250 s
  EXPECT_EQ(Ids(m), (std::vector<std::string>{"f", "e", "d", "c"}));
  EXPECT_FALSE(m.Jobs.Contains("b"));
  EXPECT_TRUE(m.Jobs.Contains("c"));
}

// The notify's single step against a plain model of the list (every entry
// tested, front to back) over a run with equal times, repeated ids, the
// 300 cap and expiry, and against the two separate steps.
TEST(JobList, OneStepNotifyMatchesTheFullWalk) {
  struct Model {
    std::vector<std::pair<std::string, Mono::duration>> list;  // newest first
    std::set<std::string> jobs;
  };
  coin::MinerObj one, two;
  Model model;
  Mono::duration t{};
  for (int i = 0; i < 1500; ++i) {
    // Three notifies a second (equal times); gaps after which the older
    // entries expire a few at a time, or all at once; ids that come round
    // again within the list.
    if (i % 3 == 0) t += 1s;
    if (i % 200 == 150) t += 280s;
    if (i % 500 == 499) t += 301s;
    const std::string id = "j" + std::to_string(i % 250);
    (void)one.Jobs.StoreIfAbsent(id, AlphJob(id));
    (void)two.Jobs.StoreIfAbsent(id, AlphJob(id));
    one.JobState.Job.Job_id = id;
    two.JobState.Job.Job_id = id;
    AddJobAndExpire(one, At(t));
    AddAndUpdateJob(two, At(t));
    removeExpiredJobs(two, true, kT0 + t);

    model.jobs.insert(id);
    model.list.insert(model.list.begin(), {id, t});
    if (model.list.size() > kMaxJobs) {
      model.jobs.erase(model.list.back().first);
      model.list.pop_back();
    }
    std::vector<std::pair<std::string, Mono::duration>> kept;
    for (const auto& e : model.list) {
      if (t - e.second >= kJobExpiry) {
        model.jobs.erase(e.first);
      } else {
        kept.push_back(e);
      }
    }
    model.list = kept;

    std::vector<std::string> want;
    for (const auto& e : model.list) want.push_back(e.first);
    ASSERT_EQ(Ids(one), want) << "notify " << i;
    ASSERT_EQ(Ids(two), want) << "notify " << i;
    ASSERT_EQ(one.Jobs.Size(), model.jobs.size()) << "notify " << i;
    ASSERT_EQ(two.Jobs.Size(), model.jobs.size()) << "notify " << i;
    for (const std::string& j : model.jobs) ASSERT_TRUE(one.Jobs.Contains(j)) << j;
  }
}

TEST(JobList, EntriesOfEqualTimesExpireTogether) {
  coin::MinerObj m;
  for (const char* id : {"a", "b", "c"}) Notify(m, id, 0s);
  for (const char* id : {"d", "e"}) Notify(m, id, 100s);
  Notify(m, "f", 299s);
  Notify(m, "g", 300s);  // a, b and c are 300 s old: all three go
  EXPECT_EQ(Ids(m), (std::vector<std::string>{"g", "f", "e", "d"}));
  for (const char* id : {"a", "b", "c"}) EXPECT_FALSE(m.Jobs.Contains(id)) << id;
  Notify(m, "h", 400s);  // d and e
  EXPECT_EQ(Ids(m), (std::vector<std::string>{"h", "g", "f"}));
  EXPECT_EQ(m.Jobs.Size(), 3u);
}

TEST(JobList, RemovingAnOlderDuplicateDeletesTheJob) {
  coin::MinerObj m;
  Notify(m, "dup", 0s);
  Notify(m, "dup", 200s);  // the map keeps the first copy
  ASSERT_EQ(Ids(m), (std::vector<std::string>{"dup", "dup"}));
  removeExpiredJobs(m, true, kT0 + 300s);
  EXPECT_EQ(Ids(m), (std::vector<std::string>{"dup"}));
  EXPECT_FALSE(m.Jobs.Contains("dup"));
}

TEST(JobList, IdsNotInTheMapDeleteNothing) {
  coin::MinerObj m;
  m.Jobs.Store("other", AlphJob("other"));
  m.JobState.Job.Job_id = "";
  AddAndUpdateJob(m, At(0s));
  m.JobState.Job.Job_id = "never-stored";
  AddAndUpdateJob(m, At(0s));
  StaleAllJobs(m);
  EXPECT_TRUE(m.JobList.empty());
  EXPECT_TRUE(m.Jobs.Contains("other"));
  EXPECT_EQ(m.Jobs.Size(), 1u);
}

TEST(JobList, StaleAllJobsEmptiesTheListAndItsJobs) {
  coin::MinerObj m;
  StaleAllJobs(m);  // empty list: nothing happens
  EXPECT_TRUE(m.JobList.empty());

  for (int i = 0; i < 5; ++i) {
    // Current clock: these are fresh, yet StaleAllJobs drops them all.
    std::string id = "j" + std::to_string(i);
    m.Jobs.Store(id, AlphJob(id));
    m.JobState.Job.Job_id = id;
    AddAndUpdateJob(m);
    UpdateJobs(m);
  }
  EXPECT_EQ(m.JobList.size(), 5u);
  StaleAllJobs(m);
  EXPECT_TRUE(m.JobList.empty());
  EXPECT_EQ(m.Jobs.Size(), 0u);
}

}  // namespace
}  // namespace stratum
