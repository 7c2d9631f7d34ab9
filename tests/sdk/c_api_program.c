/* A C program that uses the SDK through its installed header and module
 * only: initialise, add the sample token, list, generate two codes, release.
 * usage: c_api_program TOKEN.xml ACTIVATION-CODE */
#include <nqsofttokensdk.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* Copies each byte into one char16_t, and the loop runs to i <= n so the terminator is copied too;
   "AB" becomes 'A', 'B', 0. Only ASCII survives unchanged, since bytes 128 to 255 become U+0080 to
   U+00FF. Returns NULL if malloc fails, and the caller frees the result. */
static char16_t* Widen(const char* text) {
  size_t n = strlen(text);
  char16_t* out = malloc((n + 1) * sizeof *out);
  for (size_t i = 0; out && i <= n; ++i) out[i] = (unsigned char)text[i];
  return out;
}

/* Writes each code unit below 128 as is and '?' for the rest; a null pointer prints nothing. */
static void Print16(const char16_t* text) {
  for (; text && *text; ++text) putchar(*text < 128 ? (int)*text : '?');
}

/* Returns 1 when AppErr is 0; otherwise it prints the step name, both error codes and the
   description, then returns 0. */
static int Check(const char* what, const NQST_STATUS* status) {
  if (status->AppErr == 0) return 1;
  fprintf(stderr, "%s failed: AppErr %d, SysErr %d: ", what, status->AppErr, status->SysErr);
  for (const char16_t* d = status->Desc; *d; ++d) fputc(*d < 128 ? (int)*d : '?', stderr);
  fputc('\n', stderr);
  return 0;
}

int main(int argc, char** argv) {
  /* A wrong argument count and an unreadable file both exit with 2, while SDK failures exit with
     1. */
  if (argc != 3) return 2;
  FILE* file = fopen(argv[1], "rb");
  if (!file) return 2;
  static char xml[65536];
  /* Reads at most 65535 bytes so that xml[length] still fits the terminator; a longer file is
     silently truncated. */
  size_t length = fread(xml, 1, sizeof xml - 1, file);
  fclose(file);
  xml[length] = '\0';
  char16_t* tokenXml = Widen(xml);
  char16_t* code = Widen(argv[2]);

  /* One OTP provider with version 1, passed as a one-entry pointer array; the provider handle is
     filled in by NQSTInitialize. */
  NQST_PROVIDER_DATA data = {1, NQST_PROVIDER_OTP, NQST_OTP_PROVIDER_NAME, 0, NULL};
  NQST_PROVIDER_DATA* providers[1] = {&data};
  NQST_INIT_PARAMS params = {1, NULL, 1, providers};
  NQST_PROVIDER_HANDLE provider = {0};
  NQST_STATUS status;
  NQSTInitialize(0, &params, &provider, &status);
  if (!Check("NQSTInitialize", &status)) return 1;

  uint32_t credential = 0;
  NQSTAddCredential(&provider, NQST_TOKEN_XEL | NQST_TOKEN_EVENT, code, tokenXml, &credential,
                    &status);
  if (!Check("NQSTAddCredential", &status)) return 1;

  NQST_CREDENTIAL_FILTER filter = {1, 3, 0, 2, NULL, NULL};
  NQST_CREDENTIAL_LIST list = {0, NULL};
  NQSTGetCredentialList(&provider, &filter, &list, &status);
  /* Exactly one credential must be listed, since only one was added. */
  if (!Check("NQSTGetCredentialList", &status) || list.Count != 1) return 1;
  printf("token ");
  Print16(list.Items[0]->TokenId);
  printf("\n");
  /* The handle is copied before the item is freed; the list, each item and its TokenId and Issuer
     strings belong to the caller. */
  uint32_t handle = list.Items[0]->CredentialHandle;
  free(list.Items[0]->TokenId);
  free(list.Items[0]->Issuer);
  free(list.Items[0]);
  free(list.Items);

  /* Two calls show the second code differs once the event counter moves on. */
  for (int i = 0; i < 2; ++i) {
    char16_t* otp = NULL;
    NQSTGenerateOTP(&handle, &otp, &status);
    if (!Check("NQSTGenerateOTP", &status)) return 1;
    Print16(otp);
    printf("\n");
    free(otp);
  }
  /* Early returns skip these frees and leave the cleanup to process exit. */
  NQSTRelease(1, &provider, &status);
  if (!Check("NQSTRelease", &status)) return 1;
  free(tokenXml);
  free(code);
  return 0;
}
