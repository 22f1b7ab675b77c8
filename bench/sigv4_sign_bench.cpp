// AWS Signature Version 4 per second: a GetMetricStatistics request signed
// in its headers (query protocol, form body with a dimension), and an S3
// object's presigned GET address.
//
//   sigv4_sign_bench [signatures, default 100000]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "common/http/client.h"
#include "families/aws/aws_sigv4.h"

namespace auth = morvane::toolkit::auth;
namespace http = morvane::http;

int main(int argc, char** argv) {
  // atoi yields 0 for a non-numeric or missing count, so the clamp to 1 keeps both loops running
  // at least once and keeps count / seconds meaningful.
  int count = argc > 1 ? std::atoi(argv[1]) : 100000;
  if (count < 1) count = 1;
  const auth::AwsCredentials keys{"AKIDEXAMPLE", "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY", "session-token"};
  const auto base = http::Url::parse("https://monitoring.us-east-1.amazonaws.com/").value();
  const auto form = http::Body::form({{"Action", "GetMetricStatistics"}, {"Version", "2010-08-01"},
                                      {"Namespace", "AWS/EC2"}, {"MetricName", "CPUUtilization"},
                                      {"Dimensions.member.1.Name", "InstanceId"},
                                      {"Dimensions.member.1.Value", "i-0abc123"}, {"Period", "60"}});
  auto object = http::Url::parse("https://s3.us-west-2.amazonaws.com/").value();
  object.segments({"reports", "daily", "2026-12-14.csv"});

  // The wall clock is read once; each iteration signs at now plus its index in seconds, so
  // successive signatures carry timestamps one second apart.
  const auto now = std::chrono::system_clock::now();
  auto start = std::chrono::steady_clock::now();
  for (int index = 0; index < count; ++index) {
    // The request is rebuilt on every iteration so each signing starts from an unsigned request,
    // and building it is part of the measured time.
    auto request = http::Request::post(base, form);
    // Any failed signing ends the run with status 1 before a rate is printed.
    if (!auth::sigv4_sign(request, keys, "us-east-1", "monitoring", now + std::chrono::seconds(index))) return 1;
  }
  // Elapsed time comes from the steady clock, so changes to the wall clock during the run do not
  // skew the rate.
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("sigv4 signed headers (query protocol): %d signatures in %.2f s, %.0f per second\n", count, seconds,
              count / seconds);

  start = std::chrono::steady_clock::now();
  for (int index = 0; index < count; ++index) {
    // Each presigned address is valid for 3600 seconds from its own timestamp, one second later
    // per iteration.
    if (!auth::sigv4_presign_get(object, keys, "us-west-2", "s3", std::chrono::seconds(3600),
                                 now + std::chrono::seconds(index))) {
      return 1;
    }
  }
  seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("sigv4 presigned S3 GET: %d signatures in %.2f s, %.0f per second\n", count, seconds, count / seconds);
  return 0;
}
