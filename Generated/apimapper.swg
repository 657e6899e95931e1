// Classes StructureMapper, Results and Result: mappings run by scripts and the results they read and build.
