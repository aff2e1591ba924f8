/*
 * Drives the task handler registry and checks it through the records read back, the text printed
 * to stdout and the ReceiverModule left on a frame by the forwarding hook. Records are
 * process-wide, so Destroy and Renew replace the singleton while the registrations stay; exact
 * counts therefore rely on a test starting with an empty registry. Renew takes configuration text
 * and returns the log printed meanwhile. Stdout captures must not overlap, because gtest allows
 * one at a time.
 */
#include "taskmgr/task_creator_internal.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <utility>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "sarn/frame.h"
#include "support/testutil.h"
#include "support/task_creator_testutil.h"

using sarn_test::ReadFile;
using sarn_test::TempSarnRoot;

namespace {

using namespace sarn_creator_test;

// A record's key is the pair (ModuleID, CmdCode); the function pointers play no part in deciding
// what is a duplicate.
TEST_F(TaskCreatorTest, DuplicateRegistrationKeepsTheFirstRecord) {
  SarnTaskHandlerStru first = Rec(5, 1000, CreateA, NewReq);
  // It differs from the first record in all three functions, so SameRecord can tell a kept record
  // from a replaced or merged one.
  SarnTaskHandlerStru second = Rec(5, 1000, CreateB, nullptr, NewRsp);
  m_pCreator->RegisterTask1(&first);
  testing::internal::CaptureStdout();
  m_pCreator->RegisterTask1(&second);
  EXPECT_TRUE(Contains(testing::internal::GetCapturedStdout(),
                       "RegisterTask1 error, for the taskmgrid 5 cmdcode 1000 registered again!\n"));
  SarnTaskHandlerStru got = {};
  ASSERT_TRUE(m_pCreator->GetTaskHandler(5, 1000, &got));
  EXPECT_TRUE(SameRecord(first, got));

  // RegisterTask2: the second of three duplicates an existing key.
  SarnTaskHandlerStru list[] = {Rec(6, 1, CreateA), Rec(5, 1000, CreateB), Rec(6, 2, nullptr),
                                Rec(0, 0, nullptr), Rec(6, 3, CreateA)};
  // Walking the list: (6, 1) is stored, (5, 1000) is refused, (6, 2) is stored, and the CmdCode 0
  // entry ends the walk before (6, 3). With the record from above that makes 1 + 2 = 3.
  testing::internal::CaptureStdout();
  m_pCreator->RegisterTask2(list);
  std::string log = testing::internal::GetCapturedStdout();
  // A duplicate is reported once and skipped; it does not abort the rest of the list, or (6, 2)
  // would be absent below.
  EXPECT_EQ(1u, CountOf(log, "RegisterTask2 error, for the taskmgrid 5 cmdcode 1000 registered again!\n"));
  std::vector<SarnTaskHandlerStru> all;
  m_pCreator->GetAllRegisteredHandler(all);
  ASSERT_EQ(3u, all.size()) << "the list ends at the first CmdCode 0";
  EXPECT_TRUE(SameRecord(first, all[0]));
  EXPECT_TRUE(SameRecord(list[0], all[1]));
  EXPECT_TRUE(SameRecord(list[2], all[2])) << "RegisterTask2 stores a null CreateTaskFunc";
  EXPECT_FALSE(m_pCreator->GetTaskHandler(6, 3, &got));
}

TEST_F(TaskCreatorTest, RefusedArgumentsChangeNothing) {
  // A record with a request function but no creation function: RegisterTask1 refuses it, unlike
  // RegisterTask2, which stores such a record.
  SarnTaskHandlerStru noCreate = Rec(5, 1000, nullptr, NewReq);
  testing::internal::CaptureStdout();
  m_pCreator->RegisterTask1(&noCreate);
  m_pCreator->RegisterTask1(nullptr);
  m_pCreator->RegisterTask2(nullptr);
  m_pCreator->UnregisterTask2(nullptr);
  m_pCreator->UnregisterTask1(nullptr);
  std::string log = testing::internal::GetCapturedStdout();
  // RegisterTask1 prints the same text for a record without a creation function and for a null
  // record pointer, hence two.
  EXPECT_EQ(2u, CountOf(log, "RegisterTask fail, input para m_pCreateTaskFunc=null!\n"));
  EXPECT_TRUE(Contains(log, "RegisterTask fail, input para pHandlerList=NULL!\n"));
  EXPECT_TRUE(Contains(log, "UnregisterTask fail, input para pHandlerList=NULL!\n"));

  // Seeded with a record that was not registered. An empty result shows both that the old content
  // is discarded and that the refused calls above stored nothing.
  std::vector<SarnTaskHandlerStru> all = {Rec(1, 1, CreateA)};
  m_pCreator->GetAllRegisteredHandler(all);
  EXPECT_TRUE(all.empty()) << "the vector is replaced, not appended to";

  // The key must exist here, so that the false below can come only from the null output pointer
  // and not from a failed lookup.
  SarnTaskHandlerStru rec = Rec(5, 1000, CreateA);
  m_pCreator->RegisterTask1(&rec);
  testing::internal::CaptureStdout();
  EXPECT_FALSE(m_pCreator->GetTaskHandler(5, 1000, nullptr));
  EXPECT_TRUE(Contains(testing::internal::GetCapturedStdout(),
                       "GetTaskHandler fail, input para pHandler=NULL! TaskMgrID=5, Cmd=1000\n"));
}

// The list is deliberately unsorted. It includes a command above 65535, which would be cut to 4464
// in 16 bits, the largest 32-bit command, and module 0, which is an ordinary key because only
// CmdCode 0 ends a list.
TEST_F(TaskCreatorTest, LookupsFollowTheKeyOrderAndUnregistering) {
  SarnTaskHandlerStru list[] = {Rec(9, 5, CreateA),     Rec(2, 70000, CreateB), Rec(2, 7, CreateA),
                                Rec(255, 1, CreateGnl), Rec(0, 4294967295u, CreateB), Rec(0, 0, nullptr)};
  m_pCreator->RegisterTask2(list);
  std::vector<SarnTaskHandlerStru> all;
  m_pCreator->GetAllRegisteredHandler(all);
  ASSERT_EQ(5u, all.size());
  // ModuleID is compared first and CmdCode second: (2, 70000) comes before (9, 5) despite its
  // larger command, and after (2, 7).
  const unsigned int expected[][2] = {{0, 4294967295u}, {2, 7}, {2, 70000}, {9, 5}, {255, 1}};
  for (size_t i = 0; i < 5; ++i) {
    EXPECT_EQ(expected[i][0], all[i].ModuleID) << i;
    EXPECT_EQ(expected[i][1], all[i].CmdCode) << i;
  }

  SarnTaskHandlerStru got = {};
  EXPECT_TRUE(m_pCreator->GetTaskHandler(2, 70000, &got));
  EXPECT_TRUE(SameRecord(list[1], got));
  // Near misses: one differs from a stored key only in its command, the other only in its module.
  EXPECT_FALSE(m_pCreator->GetTaskHandler(2, 70001, &got));
  EXPECT_FALSE(m_pCreator->GetTaskHandler(3, 7, &got));

  // Only the key of the record given counts.
  SarnTaskHandlerStru key = Rec(2, 7, nullptr);
  m_pCreator->UnregisterTask1(&key);
  // The key is already gone by now; removing it again must be harmless.
  m_pCreator->UnregisterTask1(&key);
  EXPECT_FALSE(m_pCreator->GetTaskHandler(2, 7, &got));
  // (9, 5) is removed, the unknown (1, 1) is passed over, and the CmdCode 0 entry stops the walk
  // before (255, 1). Of the 5 records, one went above and one goes here, leaving (0, 4294967295),
  // (2, 70000) and (255, 1).
  SarnTaskHandlerStru keys[] = {Rec(9, 5, nullptr), Rec(1, 1, nullptr), Rec(0, 0, nullptr),
                                Rec(255, 1, nullptr)};
  m_pCreator->UnregisterTask2(keys);
  m_pCreator->GetAllRegisteredHandler(all);
  ASSERT_EQ(3u, all.size());
  EXPECT_EQ(255, all[2].ModuleID) << "UnregisterTask2 stops at the first CmdCode 0";
}

TEST_F(TaskCreatorTest, RecordsSurviveDestroy) {
  SarnTaskHandlerStru rec = Rec(5, 1000, CreateA, NewReq, NewRsp, Handle, ExtHandle);
  m_pCreator->RegisterTask1(&rec);
  testing::internal::CaptureStdout();
  SarnTaskCreator::Destroy();
  // With no singleton left this call does nothing, so the log line is expected once for the two
  // calls.
  SarnTaskCreator::Destroy();
  std::string log = testing::internal::GetCapturedStdout();
  EXPECT_EQ(1u, CountOf(log, "SarnTaskCreator::Destroy unregister ForwardCommand"));
  // m_pCreator must not be used between Destroy and this call, since the object it pointed to is
  // gone.
  Renew("");
  SarnTaskHandlerStru got = {};
  ASSERT_TRUE(m_pCreator->GetTaskHandler(5, 1000, &got));
  EXPECT_TRUE(SameRecord(rec, got));
}

TEST_F(TaskCreatorTest, InstanceIsOneObjectForAllThreads) {
  testing::internal::CaptureStdout();
  // Removes the fixture's singleton first, so that the eight threads compete to create it instead
  // of finding it ready.
  SarnTaskCreator::Destroy();
  std::vector<SarnTaskCreator*> seen(8, nullptr);
  std::vector<std::thread> threads;
  // Each thread writes its own slot of a vector that is already at full size, so the slots need no
  // lock. The index is captured by value because the loop changes it while threads run.
  for (size_t i = 0; i < seen.size(); ++i)
    threads.emplace_back([&seen, i] { seen[i] = SarnTaskCreator::Instance(); });
  for (std::thread& t : threads) t.join();
  std::string log = testing::internal::GetCapturedStdout();
  ASSERT_NE(nullptr, seen[0]);
  for (SarnTaskCreator* p : seen) EXPECT_EQ(seen[0], p);
  EXPECT_EQ(1u, CountOf(log, "SarnTaskCreator::Instance set ForwardCommand[0x")) << "made once";
  // The fixture still holds the pointer to the destroyed singleton; give it the new one.
  m_pCreator = seen[0];
}

TEST_F(TaskCreatorTest, ForwardCommandHonoursReceiverModuleUnlessIgnoremid) {
  SarnTaskHandlerStru at3 = Rec(3, 1000, CreateA);
  m_pCreator->RegisterTask1(&at3);

  // ignoremid absent: only ReceiverModule 0 is redirected.
  EXPECT_EQ(7, ForwardedModule(1000, 7));
  testing::internal::CaptureStdout();
  EXPECT_EQ(3, ForwardedModule(1000, 0));
  EXPECT_TRUE(Contains(testing::internal::GetCapturedStdout(),
                       "SarnTaskCreatorImpl::ForwardCommand CmdCode=1000! Change TaskMgrID from 0 to 3"));
  // The result 0 is the unchanged ReceiverModule here, not an error code.
  EXPECT_EQ(0, ForwardedModule(1001, 0)) << "an unregistered command stays";

  // ignoremid "true": every frame of a registered command goes to the lowest
  // module that registered it.
  std::string log = Renew("ignoremid = true\n");
  EXPECT_TRUE(Contains(log, "SarnTaskCreatorImpl::ForwardCommand will ignore ReceiverModule"));
  EXPECT_EQ(3, ForwardedModule(1000, 7));
  EXPECT_EQ(3, ForwardedModule(1000, 0));
  EXPECT_EQ(3, ForwardedModule(1000, 3));
  EXPECT_EQ(7, ForwardedModule(1001, 7));
  // Registered after module 3 but with a lower id: the choice follows the id, not the order of
  // registration.
  SarnTaskHandlerStru at2 = Rec(2, 1000, CreateB);
  SarnTaskHandlerStru at255 = Rec(255, 1002, CreateB);
  m_pCreator->RegisterTask1(&at2);
  m_pCreator->RegisterTask1(&at255);
  EXPECT_EQ(2, ForwardedModule(1000, 7));
  EXPECT_EQ(2, ForwardedModule(1000, 0));
  // 255 is the largest id an unsigned char holds, so the search must cover the whole range of
  // modules.
  EXPECT_EQ(255, ForwardedModule(1002, 0));

  // Any other value leaves the flag clear again.
  log = Renew("ignoremid = TRUE\n");
  // The value is matched exactly, so upper case does not count as "true".
  EXPECT_FALSE(Contains(log, "will ignore ReceiverModule"));
  EXPECT_EQ(7, ForwardedModule(1000, 7));
  // Module 2's registration outlived the Renew, so 0 now becomes 2 and not 3 as at the start of
  // the test.
  EXPECT_EQ(2, ForwardedModule(1000, 0));

  testing::internal::CaptureStdout();
  EXPECT_EQ(0, SarnTaskCreatorImpl::ForwardCommand(nullptr));
  EXPECT_TRUE(Contains(testing::internal::GetCapturedStdout(),
                       "SarnTaskCreatorImpl::ForwardCommand pMsg is null."));
}

TEST_F(TaskCreatorTest, ForwardCommandLeavesFramesWithoutModuleBytesAlone) {
  // With the flag set even a nonzero ReceiverModule is rewritten, so a frame that stays unchanged
  // below was skipped for its layout and not for its value.
  Renew("ignoremid = true\n");
  SarnTaskHandlerStru at3 = Rec(3, 1000, CreateA);
  m_pCreator->RegisterTask1(&at3);

  // A frame of Version 0 has no module bytes: its body is payload.
  SarnCmdMSG* raw = new (SARN_CMDMSG_HEADLEN) SarnCmdMSG;
  raw->Version = SARN_MSG_VERSION_RAW;
  raw->CmdCode = 1000;
  // These two bytes of payload lie where a frame with module bytes keeps SenderModule and
  // ReceiverModule. Redirecting to module 3 would overwrite the 0xCD and corrupt the data.
  raw->MsgLen = 2;
  raw->SenderModule = 0xAB;
  raw->ReceiverModule = 0xCD;
  EXPECT_EQ(1, SarnTaskCreatorImpl::ForwardCommand(raw));
  EXPECT_EQ(0xAB, raw->SenderModule);
  EXPECT_EQ(0xCD, raw->ReceiverModule);
  delete raw;

  // A header-only frame ends before ReceiverModule.
  CmdMSG* headerOnly = new (CMDMSG_HEADLEN) CmdMSG;
  headerOnly->Version = SARN_MSG_VERSION;
  headerOnly->CmdCode = 1000;
  headerOnly->MsgLen = 0;
  // Only the return value is checked, because ReceiverModule lies outside this frame and must not
  // be read back.
  EXPECT_EQ(1, SarnTaskCreatorImpl::ForwardCommand(static_cast<SarnCmdMSG*>(headerOnly)));
  delete headerOnly;

  // Version 11 carries them like Version 10.
  SarnCmdMSG* query = NewFrame(1000, 9);
  query->Version = SARN_MSG_VERSION_QUERY;
  EXPECT_EQ(1, SarnTaskCreatorImpl::ForwardCommand(query));
  // The 9 became 3, the one module that registered command 1000.
  EXPECT_EQ(3, query->ReceiverModule);
  delete query;
}

TEST_F(TaskCreatorTest, DumpWritesEveryRecordWithItsChecks) {
  const char kNullCreate[] = "**** Error! The function for create task is NULL!\n";
  const char kUseless[] = "* Warning! Either your specified task or these handler functions maybe useless.\n";
  const char kNoHandler[] =
      "* Error! Without any handler function, SarnGnlTask will do nothing for this command!\n";
  const char kExtIgnored[] = "* Warning! The m_pExtMsgHandler will be ignored.\n";
  const char kNoResponse[] =
      "* Warning! Register as this, SarnGnlTask will not send any response for you, are you sure?\n";
  const char kSameFunc[] = "*** Warning! Use the same function to create request and response.\n";
  // The order matters: it is the order in which Dump prints the checks of one record.
  const char* const kAll[] = {kNullCreate, kUseless, kNoHandler, kExtIgnored, kNoResponse, kSameFunc};

  struct Case {
    SarnTaskHandlerStru rec;
    // The entries point to the arrays above. An ExtMsgHandler alone gives kNoResponse, while one
    // beside a MsgHandler gives kExtIgnored; extra functions next to another creator than the
    // general task's give kUseless. (2, 1) counts as general too, since the creator is compared
    // and not the module.
    std::vector<const char*> lines;
  };
  // CreateGnl under (1, 16130) is the general task's creator.
  const std::vector<Case> cases = {
      {Rec(1, 16130, CreateGnl), {kNoHandler}},
      {Rec(1, 16131, CreateGnl, NewReq, NewRsp, Handle), {}},
      {Rec(1, 16132, CreateGnl, nullptr, nullptr, nullptr, ExtHandle), {kNoResponse}},
      {Rec(1, 16133, CreateGnl, NewReq, NewReq, Handle, ExtHandle), {kExtIgnored, kSameFunc}},
      {Rec(2, 1, CreateGnl), {kNoHandler}},
      {Rec(2, 2, CreateA), {}},
      {Rec(2, 3, CreateA, NewReq), {kUseless}},
      {Rec(2, 4, nullptr), {kNullCreate}},
      {Rec(2, 5, nullptr, nullptr, nullptr, Handle), {kNullCreate, kUseless}},
  };
  // The cases are written in ascending key order, so the expected text can follow them without
  // sorting.
  std::vector<SarnTaskHandlerStru> list;
  for (const Case& c : cases) list.push_back(c.rec);
  list.push_back(Rec(0, 0, nullptr));
  m_pCreator->RegisterTask2(list.data());

  // The whole text: a head, one block per record in key order (its line,
  // then the checks that hold, in their fixed order), a tail.
  std::string expected =
      "*** Dump all registered task handler, begin ***\n"
      "ModuleID  CmdCode  CreateTaskFunc  CreateReqFunc  CreateRspFunc  MsgHandler  ExtMsgHandler\n";
  for (const Case& c : cases) {
    const SarnTaskHandlerStru& r = c.rec;
    char line[256];
    // The width of 8 is a minimum, so longer addresses print in full. With 64-bit addresses a line
    // takes at most 1 + 3 + 1 + 10 + 5 * 19 + 1 = 111 characters, which fits the buffer.
    std::snprintf(line, sizeof(line), "\n%d\t0X%08X\t0X%08lX\t0X%08lX\t0X%08lX\t0X%08lX\t0X%08lX\n",
                  r.ModuleID, r.CmdCode, reinterpret_cast<unsigned long>(r.CreateTaskFunc),
                  reinterpret_cast<unsigned long>(r.CreateReqFunc),
                  reinterpret_cast<unsigned long>(r.CreateRspFunc),
                  reinterpret_cast<unsigned long>(r.MsgHandler),
                  reinterpret_cast<unsigned long>(r.ExtMsgHandler));
    expected += line;
    // Going through kAll on the outside puts the lines in Dump's order however a case lists them.
    // Comparing pointers is enough because both sides name the same arrays.
    for (const char* check : kAll)
      for (const char* want : c.lines)
        if (want == check) expected += check;
  }
  expected += "*** Dump all registered task handler, end ***\n";
  EXPECT_EQ(expected, DumpText());
}

TEST_F(TaskCreatorTest, DumpWithoutTheGeneralTaskAndToNoStream) {
  SarnTaskHandlerStru list[] = {Rec(4, 1, nullptr), Rec(4, 2, CreateA, nullptr, NewRsp),
                                Rec(0, 0, nullptr)};
  m_pCreator->RegisterTask2(list);
  std::string text = DumpText();
  // Without (1, 16130) the reference is null: a null creator counts as the
  // general task's, any other creator differs from it.
  EXPECT_EQ(1u, CountOf(text, "Error! The function for create task is NULL!"));
  // This is (4, 1): its null creator equals the null reference, so it is judged as a general task
  // without handlers as well as reported as null.
  EXPECT_EQ(1u, CountOf(text, "Without any handler function"));
  // This is (4, 2), whose response function goes with a creator that differs from the reference.
  EXPECT_EQ(1u, CountOf(text, "maybe useless"));

  testing::internal::CaptureStdout();
  m_pCreator->Dump(nullptr);
  EXPECT_TRUE(Contains(testing::internal::GetCapturedStdout(),
                       "SarnTaskCreatorImpl::Dump fail, input para fp=NULL\n"));
}

TEST_F(TaskCreatorTest, ConcurrentRegistrationLookupAndForwarding) {
  // Writers register and unregister their own keys while readers look up,
  // list and forward.  A record is always seen whole and the list in order.
  const SarnTaskHandlerStru probe = Rec(11, 503, CreateA, NewReq, NewRsp, Handle, ExtHandle);
  std::atomic<bool> stop{false};
  std::atomic<int> writersDone{0};
  // Counts three kinds of failure: a mixed record, a list out of order and a frame sent to an
  // impossible module.
  std::atomic<long> torn{0};
  std::vector<std::thread> writers, readers;
  // Refused duplicates and redirected frames print a line each time. The capture starts before the
  // threads and ends after they are joined.
  testing::internal::CaptureStdout();
  for (int w = 0; w < 3; ++w) {
    writers.emplace_back([this, w, &writersDone] {
      for (int round = 0; round < 300; ++round) {
        // Writer w owns module 10 + w with commands 500 to 506, so no two writers touch the same
        // key.
        SarnTaskHandlerStru rec = Rec(static_cast<unsigned char>(10 + w), 500 + round % 7, CreateA,
                                      NewReq, NewRsp, Handle, ExtHandle);
        m_pCreator->RegisterTask1(&rec);
        // As 7 is odd, a key meets both cases in turn: round 3 leaves command 503 registered, then
        // round 10 has its registration refused as a duplicate and removes the record.
        if (round % 2 == 0) m_pCreator->UnregisterTask1(&rec);
      }
      // Whatever the rounds left behind, this pass ends with the 7 keys present; those still
      // registered are merely refused.
      for (unsigned int cmd = 500; cmd < 507; ++cmd) {
        SarnTaskHandlerStru rec = Rec(static_cast<unsigned char>(10 + w), cmd, CreateA, NewReq,
                                      NewRsp, Handle, ExtHandle);
        m_pCreator->RegisterTask1(&rec);
      }
      ++writersDone;
    });
  }
  for (int r = 0; r < 3; ++r) {
    readers.emplace_back([this, &stop, &torn, &probe] {
      while (!stop) {
        SarnTaskHandlerStru got = {};
        // A miss is fine, as writer 1 keeps removing this key. When found, the record must match
        // in every field.
        if (m_pCreator->GetTaskHandler(11, 503, &got) && !SameRecord(got, probe)) ++torn;
        std::vector<SarnTaskHandlerStru> all;
        m_pCreator->GetAllRegisteredHandler(all);
        // Starting at 1 skips empty and one-record lists. The >= also catches a key listed twice.
        for (size_t i = 1; i < all.size(); ++i) {
          if (std::make_pair(all[i - 1].ModuleID, all[i - 1].CmdCode) >=
              std::make_pair(all[i].ModuleID, all[i].CmdCode))
            ++torn;
        }
        // The frame keeps 0 when no writer has command 504 registered at that moment; otherwise it
        // must get one of the modules 10 to 12.
        int module = ForwardedModule(504, 0);
        if (module != 0 && (module < 10 || module > 12)) ++torn;
      }
    });
  }
  // Readers overlap without pause; registration must still get through.
  bool writersFinished = sarn_test::WaitUntil([&] { return writersDone.load() == 3; },
                                              std::chrono::seconds(20));
  stop = true;  // also frees writers starved by the readers, so the joins end
  for (std::thread& t : writers) t.join();
  // This must not be an ASSERT: returning here would destroy reader threads that are not yet
  // joined, which ends the process.
  EXPECT_TRUE(writersFinished) << "registrations were starved by continuous lookups for 20 s";
  for (std::thread& t : readers) t.join();
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(0, torn.load());
  std::vector<SarnTaskHandlerStru> all;
  m_pCreator->GetAllRegisteredHandler(all);
  EXPECT_EQ(21u, all.size()) << "each writer ends with its 7 keys registered";
  // All three writers have left command 504 registered, so the lowest module, 10, is chosen.
  EXPECT_EQ(10, ForwardedModule(504, 0));
}


}  // namespace
