/* SPDX-License-Identifier: MIT */
/* Opens the installed module with dlopen alone: no kernel library linked or
 * preloaded, so the module's own run path must find the one beside it. */
#include <dlfcn.h>
#include <stdio.h>

int main(int argc, char **argv) {
    if (argc != 2) return 2;
    if (dlopen("libtgakernel.so.1", RTLD_NOW | RTLD_NOLOAD) != NULL) {
        fprintf(stderr, "the kernel library was loaded before the module\n");
        return 3;
    }
    void *module = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
    if (module == NULL) {
        fprintf(stderr, "%s\n", dlerror());
        return 1;
    }
    int found =
        dlsym(module, "fltInfo") != NULL && dlsym(module, "fltLoad") != NULL && dlsym(module, "fltSave") != NULL;
    printf("%s\n", found ? "opened" : "missing operations");
    dlclose(module);
    return found ? 0 : 4;
}
