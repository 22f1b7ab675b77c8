# AWS signatures against botocore's signer (Debian's python3-botocore) and a
# loopback endpoint that recomputes them; the STS role chain.
morvane_add_test(toolkit_aws_signing_test toolkit/aws_signing_test.cpp morvane_toolkit_core)
target_compile_definitions(toolkit_aws_signing_test PRIVATE
  MORVANE_FAKE_VENDOR="${CMAKE_CURRENT_SOURCE_DIR}/fakes/fake_vendor.mjs"
  MORVANE_AWS_REFERENCE_SIGNER="${CMAKE_CURRENT_SOURCE_DIR}/fakes/aws/reference_signer.py")
# CloudWatch metrics and Logs Insights against a loopback endpoint that checks
# every signature.
morvane_add_test(toolkit_cloudwatch_test toolkit/cloudwatch_toolkit_test.cpp morvane_toolkit_core)
target_compile_definitions(toolkit_cloudwatch_test PRIVATE
  MORVANE_FAKE_VENDOR="${CMAKE_CURRENT_SOURCE_DIR}/fakes/fake_vendor.mjs")
# EKS: DescribeCluster against a loopback endpoint, kubectl a script of the
# test's own on PATH.
morvane_add_test(toolkit_eks_test toolkit/eks_toolkit_test.cpp morvane_toolkit_core)
target_compile_definitions(toolkit_eks_test PRIVATE
  MORVANE_FAKE_VENDOR="${CMAKE_CURRENT_SOURCE_DIR}/fakes/fake_vendor.mjs")
