export { ASSETS_DB, getAssetsDatabase, type AssetsDatabase } from './assetsDatabase';
export { DatabaseContext, DatabaseProvider, useDatabase, type DatabaseContextValue } from './DatabaseProvider';
