// The source from which the test headers shared by every test program are
// precompiled (cmake/KwHelpers.cmake, kw_test_shared_headers); it holds no
// code of its own.
