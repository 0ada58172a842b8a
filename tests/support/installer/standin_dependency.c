// A library that the third stand-in input-method library imports from.
__declspec(dllexport) int wendrake_dependency(void) { return 1; }
