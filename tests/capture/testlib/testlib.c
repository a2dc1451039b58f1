/* Loaded at run time by the binding tests. */
int kvr_test_add(int a, int b) { return a + b; }
