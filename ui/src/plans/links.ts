// The maker's outside addresses the information pages link to. They open in
// the user's browser (see openExternal).
export const WEB_APP_URL = 'https://app.morvane.dev';
export const PRICING_URL = 'https://morvane.dev/pricing';
export const MAC_APP_SECURITY_URL = 'https://morvane.dev/mac-app#security';
export const PRIVACY_POLICY_URL = 'https://morvane.dev/privacy';
export const TERMS_OF_USE_URL = 'https://morvane.dev/terms';
