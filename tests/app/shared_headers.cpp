// The program from which the headers shared by the editor's tests are
// precompiled (tests/app/CMakeLists.txt, kwapp_test_headers); it is never run.
int main() {
    return 0;
}
