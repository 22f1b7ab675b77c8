// The kubectl runner runs for real: the fake kubectl of tests/fakes/cli (or a
// small script of the test's own) first on PATH records what it receives.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "common/command/kubectl_trace.h"
#include "core/errors.h"
#include "core/framework/kubernetes/kubectl_api_processor.h"
#include "core/framework/source_facade.h"
#include "families/kubernetes/kubernetes_source_manager.h"
#include "core/protos/playbooks/playbook.pb.h"
#include "core/settings.h"
#include "core/utils/credential_utils.h"
#include "core/utils/proto_utils.h"
#include "tests/support/failure_text.h"
#include "tests/support/fake_cli.h"
#include "tests/support/temp_dir.h"

namespace morvane::toolkit {
namespace kubernetes_toolkit_test {
namespace {

namespace fs = std::filesystem;
using Words = std::vector<std::string>;
//! The request trace every kubectl run carries first.
const std::string kTrace(morvane::command::kKubectlRequestTrace);

class KubectlRunner : public ::testing::Test {
 protected:
  // A kubectl of the test's own, ahead of the shared fake.
  void own_kubectl(const std::string& body) { cli_.add_program("kubectl", body); }
  Words logged_argv() const { return cli_.logged_argv(); }
  fs::path log_path() const { return cli_.log_path(); }

  static std::string read(const fs::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  KubectlApiProcessor native_{{}, true};
  testing::TempDir dir_{"morvane-kubectl"};
  testing::FakeCliPath cli_{dir_.path(), MORVANE_FAKE_CLI_DIR};
};

TEST_F(KubectlRunner, SplitsLikeAShellWithoutExpandingAndDropsOnlyALeadingKubectl) {
  struct Case {
    std::string command;
    Words argv;
  };
  const std::vector<Case> cases = {
      {"  kubectl get pods  ", {"kubectl", kTrace, "get", "pods"}},
      {"KUBECTL get ns", {"kubectl", kTrace, "get", "ns"}},
      {"get pods -l 'app=web server' -o \"jsonpath={.items}\"",
       {"kubectl", kTrace, "get", "pods", "-l", "app=web server", "-o", "jsonpath={.items}"}},
      {"get pods --selector=kubectl-app -l '$(id)'", {"kubectl", kTrace, "get", "pods", "--selector=kubectl-app", "-l", "$(id)"}},
      {"logs kubectl", {"kubectl", kTrace, "logs", "kubectl"}},
  };
  for (const auto& c : cases) {
    fs::remove(log_path());
    EXPECT_EQ(native_.execute_command(c.command), "ok\n") << c.command;
    EXPECT_EQ(logged_argv(), c.argv) << c.command;
  }
}

TEST_F(KubectlRunner, LaterStagesAreFiltersRunWithoutAShell) {
  EXPECT_EQ(native_.execute_command("kubectl get pods __flood=10 | head -c 3 | wc -c"), "3\n");
  EXPECT_EQ(native_.execute_command("get pods | grep ok"), "ok\n");
  // grep finding nothing exits 1: its (empty) standard error is the answer.
  EXPECT_EQ(native_.execute_command("get pods | grep web"), "");
}

TEST_F(KubectlRunner, OtherShellSyntaxIsRefusedBeforeAnythingRuns) {
  for (const std::string command : {"get pods; id", "get pods $(id)", "get pods `id`", "get pods > out",
                                    "get pods && id", "get pods | sh", "get pods | sort -o out", "get pods |",
                                    "get pods 'unclosed", "kubectl", ""}) {
    EXPECT_THROW(native_.execute_command(command), ToolkitError) << command;
  }
  EXPECT_TRUE(logged_argv().empty());
  EXPECT_FALSE(fs::exists("out"));
}

TEST_F(KubectlRunner, AFailingCommandAnswersItsStandardError) {
  EXPECT_EQ(native_.execute_command("get pods __fail"), "error: kubectl failed\n");
}

TEST_F(KubectlRunner, ARunPastItsTimeOutIsStoppedAndFails) {
  native_.set_timeout(std::chrono::seconds{1});
  try {
    native_.execute_command("get __sleep_child");
    FAIL() << "the run did not fail";
  } catch (const ToolkitError& error) {
    EXPECT_STREQ(error.what(), "The kubectl command did not finish within 1 seconds and was stopped.");
  }
}

TEST_F(KubectlRunner, ConnectionTestNeedsAServerVersion) {
  own_kubectl("echo '{\"clientVersion\":{},\"serverVersion\":{\"major\":\"1\"}}'");
  EXPECT_TRUE(native_.test_connection());

  own_kubectl("echo '{\"clientVersion\":{}}'");
  try {
    native_.test_connection();
    FAIL() << "no server version passed";
  } catch (const ToolkitError& error) {
    EXPECT_STREQ(error.what(),
                 "Failed to connect with kubernetes cluster. No server version information found in command: "
                 "kubectl version --output=json");
  }

  own_kubectl("echo 'connection refused' >&2; exit 1");
  try {
    native_.test_connection();
    FAIL() << "a failing kubectl passed";
  } catch (const ToolkitError& error) {
    EXPECT_STREQ(error.what(), "Failed to connect with kubernetes cluster. Error: connection refused\n");
  }
}

TEST_F(KubectlRunner, OtherProgramsRunOnlyInNativeMode) {
  EXPECT_EQ(native_.execute_non_kubectl_command({"echo", "map"}), "map\n");
  EXPECT_EQ(native_.execute_non_kubectl_command({"false"}), std::nullopt);
  EXPECT_EQ(native_.execute_non_kubectl_command({"morvane-no-such-program"}), std::nullopt);

  KubectlApiProcessor token_mode({"https://127.0.0.1:1", "secret-token", "", ""}, false);
  EXPECT_EQ(token_mode.execute_non_kubectl_command({"echo", "map"}), std::nullopt);
}

TEST_F(KubectlRunner, TokenModeNeedsServerAndToken) {
  for (const auto& connection : {KubectlApiProcessor::Connection{"", "t", "", ""},
                                 KubectlApiProcessor::Connection{"https://127.0.0.1:1", "", "", ""}}) {
    EXPECT_THROW(KubectlApiProcessor(connection, false), ToolkitError);
  }
}

// The fake copies the kubeconfig it is given, with the modes of the file and
// its directory, and records its argv; the token must reach it only there.
TEST_F(KubectlRunner, TokenModeWritesAPrivateKubeconfigAndRemovesIt) {
  const fs::path seen = dir_.path() / "seen";
  own_kubectl("printf '%s\\n' \"$@\" >>\"$MORVANE_FAKE_CLI_LOG\"\n"
              "for a in \"$@\"; do case \"$a\" in --kubeconfig=*) c=${a#--kubeconfig=};"
              " echo \"$c\" >" + seen.string() + ".path; stat -c %a \"$c\" \"$(dirname \"$c\")\" >" + seen.string() +
              ".modes; cat \"$c\" >" + seen.string() + ".config;; esac; done\n"
              "for a in \"$@\"; do [ \"$a\" = __fail ] && { echo denied >&2; exit 1; }; done\necho listed");
  // Base64 of a PEM text, its padding left off as URL-safe texts often do.
  const std::string ca = "LS0tLS1CRUdJTiBDRVJUSUZJQ0FURS0tLS0tCk1JSUIKLS0tLS1FTkQgQ0VSVElGSUNBVEUtLS0tLQo";
  KubectlApiProcessor processor({"https://127.0.0.1:6443", "secret-token", ca, ""}, false);

  for (const auto& [command, answer] : std::vector<std::pair<std::string, std::string>>{
           {"get pods", "listed\n"}, {"get pods __fail", "denied\n"}}) {
    fs::remove(log_path());
    EXPECT_EQ(processor.execute_command(command), answer);
    const Words argv = logged_argv();
    ASSERT_FALSE(argv.empty());
    for (const auto& word : argv) EXPECT_EQ(word.find("secret-token"), std::string::npos) << word;
    EXPECT_EQ(read(seen.string() + ".modes"), "600\n700\n");
    const std::string config = read(seen.string() + ".config");
    EXPECT_NE(config.find("\"token\":\"secret-token\""), std::string::npos) << config;
    EXPECT_NE(config.find("\"server\":\"https://127.0.0.1:6443\""), std::string::npos) << config;
    EXPECT_NE(config.find("\"certificate-authority-data\":\"" + ca + "=\""), std::string::npos) << config;
    EXPECT_EQ(config.find("insecure"), std::string::npos) << config;
    std::string path = read(seen.string() + ".path");
    path.pop_back();
    EXPECT_FALSE(fs::exists(fs::path(path).parent_path())) << path;
  }
}

// The manager runs each distinct line of a task once, in order, through the
// facade as a playbook task names it.
class KubernetesManager : public KubectlRunner {
 protected:
  void SetUp() override { own_kubectl("printf '%s\\n' \"$@\" >>\"$MORVANE_FAKE_CLI_LOG\"; echo \"ran: $*\""); }
  void TearDown() override { set_toolkit_settings({}); }

  static PlaybookTask task(const std::string& type, const std::string& member, const std::string& command) {
    Json json = {{"source", "KUBERNETES"},
                 {"task_connector_sources", Json::array({{{"name", "cluster"}}})},
                 {"kubernetes", {{"type", type}, {member, {{"command", command}}}}}};
    return json_to_proto_as<PlaybookTask>(json.dump());
  }
  static TimeRange window() {
    TimeRange range;
    range.set_time_geq(1000);
    range.set_time_lt(2000);
    return range;
  }

  const OrderedJson loaded_ = {{"cluster", {{"type", "KUBERNETES"}}}};
};

TEST_F(KubernetesManager, EachDistinctLineRunsOnceInOrder) {
  for (const auto& [type, member] : std::vector<std::pair<std::string, std::string>>{
           {"COMMAND", "command"}, {"K8S_WRITE_COMMAND", "k8s_write_command"}}) {
    cli_.clear_log();
    const auto outcome = source_facade().execute_task(
        window(), Json::object(), task(type, member, "get pods\n\n  kubectl get ns -A \nget pods\r\nget pods"),
        &loaded_);
    ASSERT_EQ(outcome.results.size(), 1u) << type;
    const Json result = proto_to_dict(&outcome.results[0]);
    EXPECT_EQ(result["type"], "BASH_COMMAND_OUTPUT") << result.dump();
    EXPECT_EQ(result["source"], "KUBERNETES");
    EXPECT_EQ(result["bash_command_output"]["command_outputs"],
              (Json::array({{{"command", "get pods"}, {"output", "ran: " + kTrace + " get pods\n"}},
                            {{"command", "kubectl get ns -A"}, {"output", "ran: " + kTrace + " get ns -A\n"}}})))
        << result.dump();
    EXPECT_EQ(logged_argv(), (Words{kTrace, "get", "pods", kTrace, "get", "ns", "-A"})) << type;
  }
}

TEST_F(KubernetesManager, ARefusedLineRunsNothingAndFailsTheTask) {
  const KubernetesSourceManager manager;
  const Connector connector = credential_yaml_to_connector_proto("cluster", loaded_["cluster"]).value();
  KubectlTask kubectl;
  kubectl.set_type(KubectlTask::COMMAND);
  kubectl.mutable_command()->mutable_command()->set_value("get pods\nget pods; id");
  EXPECT_EQ(testing::failure_text<ToolkitError>([&] { (void)manager.execute_command(window(), kubectl, &connector); }),
            "Error while executing Kubernetes task: " +
                testing::failure_text<ToolkitError>([] { KubectlApiProcessor::check_command("get pods; id"); }));
  EXPECT_TRUE(logged_argv().empty());

  EXPECT_EQ(testing::failure_text<ToolkitError>([&] { (void)manager.execute_command(window(), kubectl, nullptr); }),
            "Task execution Failed:: No Kubernetes source found");
  kubectl.mutable_command()->mutable_command()->set_value(" \n ");
  EXPECT_EQ(testing::failure_text<ToolkitError>([&] { (void)manager.execute_command(window(), kubectl, &connector); }),
            "Task execution Failed:: No command found");
}

// Outside native mode the runner gets the connector's server, token and CA;
// in native mode the connector's keys are not read at all.
TEST_F(KubernetesManager, TheRunnerComesFromTheConnectorOnlyOutsideNativeMode) {
  ToolkitSettings settings;
  settings.native_kubernetes_api_mode = false;
  set_toolkit_settings(settings);
  const OrderedJson entry = {{"type", "KUBERNETES"},
                             {"cluster_name", "prod"},
                             {"cluster_api_server", "https://127.0.0.1:6443"},
                             {"cluster_token", "secret-token"}};
  const Connector connector = credential_yaml_to_connector_proto("prod", entry).value();
  const KubernetesSourceManager manager;
  auto processor = manager.get_connector_processor(connector);
  auto* runner = dynamic_cast<KubectlApiProcessor*>(processor.get());
  ASSERT_NE(runner, nullptr);
  EXPECT_FALSE(runner->native_connection_mode());

  Connector empty;
  empty.set_type(protos::KUBERNETES);
  EXPECT_THROW((void)manager.get_connector_processor(empty), ToolkitError);

  set_toolkit_settings({});
  processor = manager.get_connector_processor(connector);
  runner = dynamic_cast<KubectlApiProcessor*>(processor.get());
  ASSERT_NE(runner, nullptr);
  EXPECT_TRUE(runner->native_connection_mode());
}

}  // namespace
}  // namespace kubernetes_toolkit_test
}  // namespace morvane::toolkit
