# Runs soapcpp2 quietly (its report is shown only when it fails):
#   cmake -DSOAPCPP2=<program> -DOUT=<dir> -DINPUT=<header> -DKIND=service|env -P soapcpp2.cmake
# service: the service's bindings in C++ namespace uxproduct (files uxproduct*), which
# are then adjusted as below; env: the global SOAP header and fault code (files env*).
#
# Two behaviours of soapcpp2 2.8 differ from what the service's clients rely on:
# - It refuses every number outside an enumeration's or a boolean's table and declares
#   the enumeration without a fixed type. The readers take any decimal number outside
#   strict XML mode and check the range only in strict mode, so the enumeration gets
#   "int" as its type (every int is then a valid value) and the range checks become
#   strict-mode checks.
# - When a response body holds another element than the expected one (and no Fault),
#   the 2.8 runtime's soap_recv_fault returns the HTTP status (200) as the error. The
#   call stubs return SOAP_TAG_MISMATCH then; a Fault still gives its own code.
# The build fails when the generated code no longer has the expected shape, so that a
# new generator cannot silently change the behaviour.

function(replace_checked file from to expected)
  file(READ "${file}" text)
  # Count the matches through a marker character: a match may hold ";", which would
  # split a CMake list.
  string(ASCII 1 mark)
  string(REGEX REPLACE "${from}" "${mark}" marked "${text}")
  string(REGEX REPLACE "[^${mark}]" "" marks "${marked}")
  string(LENGTH "${marks}" count)
  if(NOT count EQUAL expected)
    message(FATAL_ERROR "${file}: expected ${expected} match(es) of '${from}', found ${count}")
  endif()
  string(REGEX REPLACE "${from}" "${to}" text "${text}")
  file(WRITE "${file}" "${text}")
endfunction()

if(KIND STREQUAL "service")
  set(args -q uxproduct -L -x)
elseif(KIND STREQUAL "env")
  set(args -penv -L -x -w)
else()
  message(FATAL_ERROR "KIND must be service or env")
endif()
execute_process(COMMAND ${SOAPCPP2} ${args} -d ${OUT} ${INPUT}
                RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "soapcpp2 failed:\n${out}")
endif()
if(KIND STREQUAL "env")
  return()
endif()

replace_checked("${OUT}/uxproductStub.h" "enum kspl__blockedReason {" "enum kspl__blockedReason : int {" 1)
# The enumeration (0 to 13) and the boolean (0 to 1) text conversions.
replace_checked("${OUT}/uxproductC.cpp" "\\|\\| n < 0 \\|\\| n > (13|1)\\)"
             "|| ((soap->mode & SOAP_XML_STRICT) && (n < 0 || n > \\1)))" 2)
# The eleven request-response operations.
replace_checked("${OUT}/uxproductClient.cpp" "return soap_recv_fault\\(soap, 0\\);"
                "{	int http_status = soap->status;
		if (soap_recv_fault(soap, 0) == http_status && http_status != 0)
			soap->error = SOAP_TAG_MISMATCH;
		return soap->error;
	}" 11)
