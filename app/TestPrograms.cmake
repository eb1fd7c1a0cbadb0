# Programs only the test suite starts; included from app/CMakeLists.txt in test
# builds with fault points compiled in.
