# The rule-set signing key, compiled into the library.
#
# QEL_RULESET_PUBKEY names a PEM file with the RSA public key (2048 bits,
# SubjectPublicKeyInfo form: "-----BEGIN PUBLIC KEY-----") that rule-set
# updates must be signed with.  The default is the development key under
# keys/, which must never ship; a production build passes its own:
#
#   cmake -DQEL_RULESET_PUBKEY=/path/to/ruleset-signing.pub.pem ...
#
# A Release or MinSizeRel build with the development key stops here, unless
# QEL_ALLOW_DEVELOPMENT_KEY=ON says that this build is never shipped (for
# benchmarks, say).  Other build types only say which key they use.
#
# The file is checked here with the openssl command-line tool (of the build
# machine, also when cross-compiling), and its canonical PEM text is written
# to a source file in the build tree that defines qel::kRulesetSigningKeyPem.
# The library reads no key file at run time.
#
# Sets QEL_RULESET_KEY_SOURCE (the generated source) and QEL_OPENSSL_EXECUTABLE,
# and adds the source to the targets qelobj and qelsoobj that exist.  The fuzz build
# (tests/fuzz) includes this file too.

set(QEL_DEVELOPMENT_KEY_DIR ${CMAKE_CURRENT_LIST_DIR}/../keys)
get_filename_component(QEL_DEVELOPMENT_KEY_DIR ${QEL_DEVELOPMENT_KEY_DIR} ABSOLUTE)
set(QEL_DEVELOPMENT_PUBKEY ${QEL_DEVELOPMENT_KEY_DIR}/ruleset-signing-DEVELOPMENT-ONLY.pub.pem)
set(QEL_DEVELOPMENT_PRIVKEY ${QEL_DEVELOPMENT_KEY_DIR}/ruleset-signing-DEVELOPMENT-ONLY.key.pem)

set(QEL_RULESET_PUBKEY ${QEL_DEVELOPMENT_PUBKEY} CACHE FILEPATH
  "PEM file with the RSA-2048 public key (SubjectPublicKeyInfo) that rule-set updates are checked against")
option(QEL_ALLOW_DEVELOPMENT_KEY
  "Let a Release or MinSizeRel build trust the development key of keys/ (never ship it)" OFF)

find_program(QEL_OPENSSL_EXECUTABLE openssl NO_CMAKE_FIND_ROOT_PATH)
if(NOT QEL_OPENSSL_EXECUTABLE)
  message(FATAL_ERROR "The openssl command-line tool is needed to check QEL_RULESET_PUBKEY "
    "(Debian package openssl; scripts/install-deps.sh installs it).")
endif()

# qel_ruleset_key_fail(<reason>): stops the configure step.
function(qel_ruleset_key_fail reason)
  message(FATAL_ERROR "QEL_RULESET_PUBKEY=${QEL_RULESET_PUBKEY}: ${reason}\n"
    "It must name a PEM file with an RSA public key of 2048 bits in "
    "SubjectPublicKeyInfo form (-----BEGIN PUBLIC KEY-----), for example made with\n"
    "  openssl pkey -in ruleset-signing.key.pem -pubout -out ruleset-signing.pub.pem")
endfunction()

get_filename_component(QEL_RULESET_PUBKEY_PATH ${QEL_RULESET_PUBKEY} ABSOLUTE)
if(NOT EXISTS ${QEL_RULESET_PUBKEY_PATH})
  qel_ruleset_key_fail("no such file.")
elseif(IS_DIRECTORY ${QEL_RULESET_PUBKEY_PATH})
  qel_ruleset_key_fail("a directory, not a file.")
endif()
# A changed key file configures the build again, which rewrites the source.
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${QEL_RULESET_PUBKEY_PATH})

file(READ ${QEL_RULESET_PUBKEY_PATH} qel_key_file_text)
if(NOT qel_key_file_text MATCHES "-----BEGIN PUBLIC KEY-----")
  qel_ruleset_key_fail("no \"-----BEGIN PUBLIC KEY-----\" block.")
endif()
if(qel_key_file_text MATCHES "PRIVATE KEY")
  # Keeps a private key out of the build tree and out of the library.
  qel_ruleset_key_fail("the file holds a private key; pass only the public key.")
endif()

# Canonical form: exactly the public key, as the library's PEM reader reads it.
execute_process(
  COMMAND ${QEL_OPENSSL_EXECUTABLE} pkey -pubin -in ${QEL_RULESET_PUBKEY_PATH} -pubout
  RESULT_VARIABLE qel_key_result OUTPUT_VARIABLE qel_key_pem ERROR_VARIABLE qel_key_error)
if(NOT qel_key_result EQUAL 0)
  qel_ruleset_key_fail("openssl cannot read a public key from it:\n${qel_key_error}")
endif()
set(qel_key_canonical ${CMAKE_BINARY_DIR}/generated/ruleset-signing.pub.pem)
file(WRITE ${qel_key_canonical} "${qel_key_pem}")

# The algorithm identifier must be rsaEncryption: RSA-PSS keys and other
# algorithms are refused, as the library's check refuses them.
execute_process(
  COMMAND ${QEL_OPENSSL_EXECUTABLE} asn1parse -in ${qel_key_canonical}
  RESULT_VARIABLE qel_key_result OUTPUT_VARIABLE qel_key_asn1 ERROR_VARIABLE qel_key_error)
if(NOT qel_key_result EQUAL 0 OR NOT qel_key_asn1 MATCHES "OBJECT +:rsaEncryption")
  qel_ruleset_key_fail("not an RSA key (its algorithm is not rsaEncryption).")
endif()
execute_process(
  COMMAND ${QEL_OPENSSL_EXECUTABLE} pkey -pubin -in ${qel_key_canonical} -noout -text_pub
  RESULT_VARIABLE qel_key_result OUTPUT_VARIABLE qel_key_text ERROR_VARIABLE qel_key_error)
if(NOT qel_key_result EQUAL 0 OR NOT qel_key_text MATCHES "^Public-Key: \\(2048 bit\\)")
  string(REGEX MATCH "^[^\n]*" qel_key_first_line "${qel_key_text}")
  qel_ruleset_key_fail("not 2048 bits (openssl says \"${qel_key_first_line}\").")
endif()

# One string literal per PEM line.  Base64, dashes and blanks need no escape;
# anything else would mean the text is not what was checked above.
string(REGEX REPLACE "\n$" "" qel_key_pem "${qel_key_pem}")
string(REPLACE "\n" ";" qel_key_lines "${qel_key_pem}")
set(QEL_RULESET_KEY_LITERAL "")
foreach(line IN LISTS qel_key_lines)
  if(NOT line MATCHES "^[-A-Za-z0-9+/= ]+$")
    qel_ruleset_key_fail("unexpected PEM line \"${line}\".")
  endif()
  string(APPEND QEL_RULESET_KEY_LITERAL "\n    \"${line}\\n\"")
endforeach()

set(QEL_RULESET_KEY_SOURCE ${CMAKE_BINARY_DIR}/generated/RulesetSigningKey.cpp)
file(CONFIGURE OUTPUT ${QEL_RULESET_KEY_SOURCE} @ONLY CONTENT
"// Generated by cmake/RulesetKey.cmake from
//   @QEL_RULESET_PUBKEY_PATH@
// Do not edit; set QEL_RULESET_PUBKEY instead.
#include \"tasks/TUpdateEnvelope.h\"

namespace qel {

const char kRulesetSigningKeyPem[] =@QEL_RULESET_KEY_LITERAL@;

}  // namespace qel
")

# The development key is recognised by its content, so a copy of it under
# another name counts too.
set(qel_key_is_development 0)
if(QEL_RULESET_PUBKEY_PATH STREQUAL QEL_DEVELOPMENT_PUBKEY)
  set(qel_key_is_development 1)
else()
  execute_process(
    COMMAND ${QEL_OPENSSL_EXECUTABLE} pkey -pubin -in ${QEL_DEVELOPMENT_PUBKEY} -pubout
    RESULT_VARIABLE qel_key_result OUTPUT_VARIABLE qel_dev_pub_pem ERROR_QUIET)
  if(qel_key_result EQUAL 0 AND qel_dev_pub_pem STREQUAL "${qel_key_pem}\n")
    set(qel_key_is_development 1)
  endif()
endif()

# The build types that make what is shipped: CMAKE_BUILD_TYPE, or every
# configuration of a multi-configuration generator.
get_property(qel_multi_config GLOBAL PROPERTY GENERATOR_IS_MULTI_CONFIG)
if(qel_multi_config)
  set(qel_build_types ${CMAKE_CONFIGURATION_TYPES})
else()
  set(qel_build_types ${CMAKE_BUILD_TYPE})
endif()
set(qel_release_type "")
foreach(type IN LISTS qel_build_types)
  string(TOUPPER "${type}" qel_type_upper)
  if(qel_type_upper STREQUAL "RELEASE" OR qel_type_upper STREQUAL "MINSIZEREL")
    set(qel_release_type ${type})
  endif()
endforeach()

if(qel_key_is_development AND qel_release_type AND NOT QEL_ALLOW_DEVELOPMENT_KEY)
  message(FATAL_ERROR "A ${qel_release_type} build would trust the DEVELOPMENT rule-set "
    "signing key (${QEL_RULESET_PUBKEY_PATH}), whose private half is public: the library "
    "would accept rule sets signed by anyone.\n"
    "Name the production public key:\n"
    "  -DQEL_RULESET_PUBKEY=/path/to/ruleset-signing.pub.pem\n"
    "or, for a build that is never shipped (benchmarks, tests), say so:\n"
    "  -DQEL_ALLOW_DEVELOPMENT_KEY=ON")
elseif(qel_key_is_development AND qel_release_type)
  message(WARNING "QEL_ALLOW_DEVELOPMENT_KEY=ON: this ${qel_release_type} build trusts the "
    "DEVELOPMENT rule-set signing key (keys/); never ship it")
elseif(qel_key_is_development)
  message(STATUS "Rule-set signing key: the DEVELOPMENT key (keys/); never ship this build")
else()
  message(STATUS "Rule-set signing key: ${QEL_RULESET_PUBKEY_PATH}")
endif()

foreach(qel_objects qelobj qelsoobj)
  if(TARGET ${qel_objects})
    target_sources(${qel_objects} PRIVATE ${QEL_RULESET_KEY_SOURCE})
  endif()
endforeach()

# What the signature tests need: the openssl tool that makes their
# signatures, the development key pair and whether the built-in key is its
# public half, and the signature test vectors kept in tests/vectors.
if(TARGET qel_unit_tests)
  execute_process(
    COMMAND ${QEL_OPENSSL_EXECUTABLE} pkey -in ${QEL_DEVELOPMENT_PRIVKEY} -pubout
    RESULT_VARIABLE qel_key_result OUTPUT_VARIABLE qel_dev_pem ERROR_QUIET)
  set(qel_builtin_is_development 0)
  if(qel_key_result EQUAL 0 AND qel_dev_pem STREQUAL "${qel_key_pem}\n")
    set(qel_builtin_is_development 1)
  endif()
  set_property(SOURCE
      ${CMAKE_SOURCE_DIR}/tests/unit/UpdateEnvelopeTest.cpp
      ${CMAKE_SOURCE_DIR}/tests/unit/SignatureVectorsTest.cpp
      ${CMAKE_SOURCE_DIR}/tests/support/OpensslTool.cpp
    DIRECTORY ${CMAKE_SOURCE_DIR}/tests
    APPEND PROPERTY COMPILE_DEFINITIONS
      QEL_TEST_OPENSSL="${QEL_OPENSSL_EXECUTABLE}"
      QEL_TEST_DEVELOPMENT_KEY="${QEL_DEVELOPMENT_PRIVKEY}"
      QEL_TEST_DEVELOPMENT_PUBKEY="${QEL_DEVELOPMENT_PUBKEY}"
      QEL_TEST_BUILTIN_IS_DEVELOPMENT_KEY=${qel_builtin_is_development}
      QEL_TEST_VECTOR_DIR="${CMAKE_SOURCE_DIR}/tests/vectors")
endif()
